// The checks a voucher and its invoice document pass before any platform
// call.
#include "tally_connector/invoice_checks.h"

#include "tally_connector/invoice_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tally_connector {
namespace {

using support::Decimal;
using testing::HasSubstr;

const std::string COMPANY = "Qalvo Oman SPC";
const std::string BUYER = "Al Noor Trading LLC";
const CompanyInfo COMPANY_OK{COMPANY, "OM1100223344", "Oman"};
const BuyerInfo VAT_BUYER{BUYER, "OM1200334455", "Sundry Debtors"};
const BuyerInfo B2C_BUYER{"Walk-in Customer", "", "Sundry Debtors"};
const BuyerInfo EXPORT_BUYER{"Dubai Metals FZE", "AE100200300400500", "Sundry Debtors"};
const std::string NO_TAX_POSTING =
    "voucher has standard-rated lines but no tax ledger posting \u2014 add the VAT ledger on the row beneath "
    "the items. Refusing to assume a rate. (Zero-rated/exempt items need no tax line; set their taxability "
    "on the stock item.)";

VoucherLine line(std::string description, const char* amount, const char* quantity = "1") {
  VoucherLine l;
  l.description = std::move(description);
  l.amount = Decimal::from_text(amount);
  l.quantity = Decimal::from_text(quantity);
  l.unit = "EA";
  return l;
}

Voucher voucher(std::string number, std::vector<std::string> items = {"Rebar"}, Decimal tax = 5) {
  Voucher v;
  v.number = std::move(number);
  v.vtype = "OM Tax Invoice";
  v.base_type = "Sales";
  v.party = BUYER;
  v.tax_amount = tax;
  for (auto& item : items) v.lines.push_back(line(item, "100"));
  return v;
}

// Only a charge ledger billed: 100.000 of freight.
Voucher charged(Decimal tax) {
  Voucher v = voucher("ZRC-1", {}, tax);
  v.ledger_lines.push_back(line("Freight Charges", "100"));
  return v;
}

PartyDirectory parties() {
  return {ordered_json::parse(R"({"buyers": {"Dubai Metals FZE": {"country": "ae"}}})")};
}

ItemTable items() {
  return {ordered_json::parse(R"({"items": {"Exported Pipe": {"category": "export"}, "Basmati Rice":
      {"category": "zero"}}, "units": {"Drum": "DR", "Case": ""}})")};
}

// A credit or debit note of one debited line, set against `bills`; its
// number says nothing of its type.
Voucher note(const char* base_type, std::vector<std::string> bills) {
  Voucher v = voucher("ZRC-2", {});
  v.vtype = "Returns";
  v.base_type = base_type;
  v.lines.push_back(line("Rebar", "-100", "2"));
  v.against_bills = std::move(bills);
  return v;
}

Voucher in_units(std::vector<std::pair<std::string, std::string>> item_units) {
  Voucher v = voucher("ZRC-1", {});
  for (auto& [item, unit] : item_units) {
    VoucherLine l = line(item, "100");
    l.tally_unit = unit;
    l.unit = unit.empty() ? "EA" : unit;
    v.lines.push_back(l);
  }
  return v;
}

TEST(Precheck, FindsEachProblemInCheckOrder) {
  struct Case {
    const char* what;
    Voucher voucher;
    CompanyInfo company;
    BuyerInfo buyer;
    std::vector<std::string> problems;
  };
  Voucher untaxed = voucher("ZRC-1", {"Rebar"}, 0);
  untaxed.tax_amount.reset();
  const std::vector<Case> cases = {
      {"all well", voucher("INV-1234"), COMPANY_OK, VAT_BUYER, {}},
      {"zero-rated lines need no tax", voucher("ZRC-1", {"Basmati Rice"}, 0), COMPANY_OK, VAT_BUYER, {}},
      {"an item still marked export is taxed at home",
       voucher("ZRC-1", {"Exported Pipe"}, 0),
       COMPANY_OK,
       VAT_BUYER,
       {NO_TAX_POSTING}},
      {"no lines", voucher("ZRC-1", {}), COMPANY_OK, VAT_BUYER, {"voucher has no item or income lines"}},
      {"a charge is taxed like an item", charged(0), COMPANY_OK, VAT_BUYER, {NO_TAX_POSTING}},
      {"blank number", voucher(" \t"), COMPANY_OK, VAT_BUYER, {"voucher has no number"}},
      {"digits only",
       voucher(" 1234 "),
       COMPANY_OK,
       VAT_BUYER,
       {"voucher number '1234' looks auto-assigned \u2014 the number was probably left blank; it is the OTA "
        "correlation key (TDD UUIDv5)"}},
      {"no tax posting", untaxed, COMPANY_OK, VAT_BUYER, {NO_TAX_POSTING}},
      {"no seller VAT number",
       voucher("ZRC-1"),
       {COMPANY, "", ""},
       VAT_BUYER,
       {"company has no VAT registration number"}},
      {"lower-case seller VAT number",
       voucher("ZRC-1"),
       {COMPANY, "om1234567890", ""},
       VAT_BUYER,
       {"your company's VAT number 'om1234567890' must be OM followed by 10 digits"}},
      {"short seller VAT number",
       voucher("ZRC-1"),
       {COMPANY, "OM123456789", ""},
       VAT_BUYER,
       {"your company's VAT number 'OM123456789' must be OM followed by 10 digits"}},
      {"seller VAT number with a line break",
       voucher("ZRC-1"),
       {COMPANY, "OM1234567890\n", ""},
       VAT_BUYER,
       {"your company's VAT number 'OM1234567890\n' must be OM followed by 10 digits"}},
      {"B2C buyer is not checked", voucher("ZRC-1"), COMPANY_OK, B2C_BUYER, {}},
      {"bad buyer VAT number",
       voucher("ZRC-1"),
       COMPANY_OK,
       {BUYER, "OM12", ""},
       {"the buyer's VAT number 'OM12' must be OM followed by 10 digits"}},
      {"an export needs no VAT, whatever its items are at home",
       voucher("ZRC-1", {"Copper rod", "Basmati Rice", "Exported Pipe"}, 0),
       COMPANY_OK,
       EXPORT_BUYER,
       {}},
      {"VAT charged on an export",
       voucher("ZRC-1", {"Copper rod", "Alloy"}, Decimal::from_text("10")),
       COMPANY_OK,
       EXPORT_BUYER,
       {"Dubai Metals FZE is abroad (AE), so this sale is a zero-rated export, but the voucher charges VAT "
        "of "
        "10.000 - remove the VAT ledger from the voucher in TallyPrime"}},
      {"a customer abroad who is not in Customers",
       voucher("ZRC-1", {"Copper rod"}, 0),
       COMPANY_OK,
       {"Pacific Imports Inc", "", "Sundry Debtors", "United States of America"},
       {"add Pacific Imports Inc in Customers with its country and address"}},
      {"a credit note that names no invoice",
       note("Credit Note", {}),
       COMPANY_OK,
       VAT_BUYER,
       {"a credit note must name the invoice it corrects - add it in TallyPrime under Bill-wise Details"}},
      {"a debit note that names no invoice",
       note("Debit Note", {}),
       COMPANY_OK,
       VAT_BUYER,
       {"a debit note must name the invoice it corrects - add it in TallyPrime under Bill-wise Details"}},
      {"a credit note set against two invoices",
       note("Credit Note", {"ZRC-0007", "ZRC-0009"}),
       COMPANY_OK,
       VAT_BUYER,
       {"a credit note must name one invoice it corrects, but it is set against ZRC-0007, ZRC-0009 in "
        "TallyPrime - issue one note per invoice"}},
      {"a credit note set against its invoice", note("Credit Note", {"ZRC-0007"}), COMPANY_OK, VAT_BUYER, {}},
      {"a sales voucher corrects nothing", voucher("ZRC-1"), COMPANY_OK, VAT_BUYER, {}},
      {"units known, mapped or none",
       in_units({{"Shoes", "PAIR"}, {"Oil", "DRUM"}, {"Rebar", ""}, {"Tiles", "SQM"}}),
       COMPANY_OK,
       VAT_BUYER,
       {}},
      {"units without a code, each once",
       in_units({{"Cement", "MT"}, {"Cement", "MT"}, {"Glass", "CASE"}}),
       COMPANY_OK,
       VAT_BUYER,
       {"unit 'MT' of item 'Cement' has no unit code - add the unit with its code under \"units\" in the "
        "Item VAT file (items.json in the "
        "connector's folder)",
        "unit 'CASE' of item 'Glass' has no unit code - add the unit with its code under \"units\" in the "
        "Item VAT file (items.json in the "
        "connector's folder)"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(precheck(c.voucher, c.company, c.buyer, parties(), items()), c.problems) << c.what;
}

TEST(Precheck, ReportsEveryProblem) {
  Voucher v = voucher("42", {}, 0);
  auto problems = precheck(v, {COMPANY, "", ""}, {BUYER, "x", ""}, parties(), items());
  ASSERT_EQ(problems.size(), 4u);
  EXPECT_THAT(problems[0], HasSubstr("no item or income lines"));
  EXPECT_THAT(problems[1], HasSubstr("'42' looks auto-assigned"));
  EXPECT_EQ(problems[2], "company has no VAT registration number");
  EXPECT_EQ(problems[3], "the buyer's VAT number 'x' must be OM followed by 10 digits");
}

// A voucher as the register reads it: lines, ledger lines, posted VAT and the
// party's entry (a sale's is negative).
struct Books {
  std::vector<VoucherLine> lines;
  std::vector<VoucherLine> ledger_lines;
  const char* vat;
  std::optional<const char*> party;
};

Voucher from_books(const Books& books) {
  Voucher v = voucher("ZRC-7", {}, Decimal::from_text(books.vat));
  v.lines = books.lines;
  v.ledger_lines = books.ledger_lines;
  if (books.party) v.party_amount = Decimal::from_text(*books.party);
  return v;
}

std::vector<std::string> problems_of(const Voucher& v, const ItemTable& table = items()) {
  return document_problems(v, to_cim(v, COMPANY_OK, VAT_BUYER, parties(), table), table);
}

TEST(DocumentProblems, TheInvoiceMustAddUpToItsVoucher) {
  struct Case {
    const char* what;
    Books books;
    std::vector<std::string> problems;
  };
  std::vector<VoucherLine> three_hundred(300, line("Rebar", "1.000"));
  const std::vector<Case> cases = {
      {"items and VAT", {{line("Rebar", "100.000")}, {}, "5.000", "-105.000"}, {}},
      {"a freight charge is billed as a line",
       {{line("Cement", "1000.000")}, {line("Freight Charges", "50.000")}, "52.500", "-1102.500"},
       {}},
      {"rounding has no place on an invoice",
       {{line("Sunflower Oil", "99.960")}, {line("Rounded Off", "0.042")}, "4.998", "-105.000"},
       {"the invoice totals 104.958 but the voucher 105.000: 'Rounded Off' 0.042 is not in the invoice",
        "'Rounded Off' rounds the voucher off by 0.042, which an invoice has no place for - save the voucher "
        "without rounding in TallyPrime"}},
      {"no entry for the party",
       {{line("Rebar", "100.000")}, {}, "5.000", std::nullopt},
       {"the voucher has no entry for its party 'Al Noor Trading LLC', so the invoice's total cannot be "
        "checked against it"}},
      {"a party amount that is not the invoice's, grouped",
       {{line("Rebar", "8000.000")}, {}, "400.000", "-8500.000"},
       {"the invoice totals 8,400.000 but the voucher 8,500.000"}},
      {"zero-rated rice beside standard-rated oil: 5 % of the oil",
       {{line("Basmati Rice", "1000.400"), line("Sunflower Oil", "60.000")}, {}, "3.000", "-1063.400"},
       {}},
      {"rice taken for standard-rated: not 5 % of the standard-rated lines",
       {{line("Rice", "1000.400"), line("Sunflower Oil", "60.000")}, {}, "3.000", "-1063.400"},
       {"VAT posted (3.000) is 0.28 % of the standard-rated lines (1,060.400), not 5 % - check the VAT "
        "treatment of Rice, Sunflower Oil"}},
      {"a quarter baisa short over 300 lines is no rounding difference",
       {three_hundred, {}, "15.250", "-315.250"},
       {"VAT posted (15.250) is 5.08 % of the standard-rated lines (300.000), not 5 % - check the VAT "
        "treatment of Rebar"}},
      {"VAT posted on zero-rated lines only",
       {{line("Basmati Rice", "1000.000")}, {}, "50.000", "-1050.000"},
       {"VAT in the invoice (0.000) differs from the VAT posted in TallyPrime (50.000) - check the VAT "
        "treatment of Basmati Rice in the Item VAT tab"}},
  };
  for (const Case& c : cases) EXPECT_EQ(problems_of(from_books(c.books)), c.problems) << c.what;
}

TEST(DocumentProblems, RoundingLedgersAreNamedInItemsJsonOrSayRound) {
  const Books rounded{{line("Rebar", "100.000")}, {line("Adjustment", "0.010")}, "5.000", "-105.010"};
  EXPECT_EQ(problems_of(from_books(rounded)), std::vector<std::string>{})
      << "an ordinary ledger is billed as a line";
  const ItemTable named{ordered_json::parse(R"({"rounding_ledgers": ["Adjustment"]})")};
  EXPECT_THAT(problems_of(from_books(rounded), named),
              testing::Contains(HasSubstr("'Adjustment' rounds the voucher off by 0.010")));
  EXPECT_TRUE(is_rounding_ledger(items(), "ROUNDED OFF +/-"));
  EXPECT_FALSE(is_rounding_ledger(named, "ROUNDED OFF +/-")) << "the file's list replaces the guess";
}

TEST(GroupedAmount, ThreePlacesAndThousands) {
  EXPECT_EQ(grouped_amount(Decimal::from_text("8906.99")), "8,906.990");
  EXPECT_EQ(grouped_amount(Decimal::from_text("-1234567.5")), "-1,234,567.500");
  EXPECT_EQ(grouped_amount(Decimal::from_text("0.01")), "0.010");
  EXPECT_EQ(grouped_amount(Decimal::from_text("100")), "100.000");
}

}  // namespace
}  // namespace tally_connector
