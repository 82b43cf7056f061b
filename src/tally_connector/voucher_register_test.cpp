#include "tally_connector/voucher_register.h"

#include "tally_connector/tally_gateway.h"

#include <gtest/gtest.h>

namespace tally_connector {
namespace {

TEST(BilledQuantity, NumberAndUnitParts) {
  struct Case {
    const char* text;
    const char* quantity;
    const char* tally_unit;
    const char* unit;
  } cases[] = {
      {" 1,250.500 Kgs", "1250.500", "KGS", "KGM"},
      {"12", "12", "", "EA"},
      {"2 MT", "2", "MT", "MT"},  // not in the map: kept as written
      {"10Nos", "10", "NOS", "EA"},
      {"", "0", "", "EA"},
      {"5 Box = 50 Nos", "5", "BOX", "BX"},  // the rest after the unit is ignored
      {"-3.000 ltrs", "-3.000", "LTRS", "LTR"},
      {"1,000 كيلو", "1000", "كيلو", "كيلو"},  // a unit word in any script
      {"Nos 5", "0", "", "EA"},                // no number at the start
      {",", "0", "", "EA"},                    // nothing left once commas go
      {"7 pcs.", "7", "PCS", "EA"},
      // Beyond ASCII where white space or the unit may be.
      {"2\u00A0Kgs", "2", "KGS", "KGM"},
      {"10\u0643\u063A", "10", "\u0643\u063A", "\u0643\u063A"},
      {"3 Kg\u00E9 x", "3", "KG\u00C9", "KG\u00C9"},
      {"4\t\r\nPair", "4", "PAIR", "PR"},
  };
  for (const auto& c : cases) {
    BilledQuantity q = parse_billed_qty(c.text);
    EXPECT_EQ(q.quantity.to_string(), c.quantity) << c.text;
    EXPECT_EQ(q.tally_unit, c.tally_unit) << c.text;
    EXPECT_EQ(q.unit, c.unit) << c.text;
  }
}

TEST(BilledQuantity, NumberPartThatIsNotADecimalFails) {
  for (const char* text : {"1.2.3 Nos", ". Nos", "-", "1-2 Kgs"})
    EXPECT_THROW(parse_billed_qty(text), VoucherDataError) << text;
}

std::unique_ptr<support::XmlElement> voucher_xml(const std::string& inner) {
  return support::parse_xml("<VOUCHER>" + inner + "</VOUCHER>");
}

TEST(DispatchDetails, OnlyFilledFieldsInFixedOrderFirstTagThatHasAValue) {
  auto voucher = voucher_xml(
      "<VEHICLENUMBER> OM 1234 </VEHICLENUMBER>"
      "<BASICSHIPVEHICLENO>  </BASICSHIPVEHICLENO>"
      "<BASICFINALDESTINATION>Sohar</BASICFINALDESTINATION>"
      "<INVOICEDELNOTES.LIST><BASICSHIPDELIVERYNOTE>DN-7</BASICSHIPDELIVERYNOTE></INVOICEDELNOTES.LIST>"
      "<BASICSHIPDOCUMENTNO></BASICSHIPDOCUMENTNO>"
      "<BASICSHIPPEDBY>Truck<X/>ignored tail</BASICSHIPPEDBY>"
      "<BILLOFLADINGNO>first</BILLOFLADINGNO><BILLOFLADINGNO>second</BILLOFLADINGNO>");
  std::vector<DispatchDetail> details = _dispatch_details(*voucher);
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& d : details) got.emplace_back(d.key, d.label, d.value);
  std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"delivery_note", "Delivery Note No(s)", "DN-7"},
      {"dispatched_through", "Dispatched through", "Truck"},
      {"destination", "Destination", "Sohar"},
      {"bill_of_lading", "Bill of Lading/LR-RR No.", "first"},
      {"motor_vehicle_no", "Motor Vehicle No.", "OM 1234"},
  };
  EXPECT_EQ(got, expected);
}

TEST(ReadVoucher, FieldsLinesAndLedgerEntries) {
  auto voucher = voucher_xml(
      "<DATE TYPE=\"Date\">20260301</DATE><VOUCHERTYPENAME>OM Tax Invoice</VOUCHERTYPENAME>"
      "<VOUCHERNUMBER> ZRC-0001 </VOUCHERNUMBER><PARTYLEDGERNAME>Al Noor &amp; Sons</PARTYLEDGERNAME>"
      "<PARTYNAME>   </PARTYNAME><PARTYMAILINGNAME>Mailing</PARTYMAILINGNAME>"
      "<LEDGERENTRIES.LIST><LEDGERNAME>Al Noor &amp; "
      "Sons</LEDGERNAME><AMOUNT>-1050.000</AMOUNT></LEDGERENTRIES.LIST>"
      "<LEDGERENTRIES.LIST><LEDGERNAME> </LEDGERNAME><AMOUNT>1.000</AMOUNT></LEDGERENTRIES.LIST>"
      "<LEDGERENTRIES.LIST><LEDGERNAME>Output VAT 5%</LEDGERNAME><AMOUNT> 50.000 "
      "</AMOUNT></LEDGERENTRIES.LIST>"
      "<ALLINVENTORYENTRIES.LIST><STOCKITEMNAME>Cement</STOCKITEMNAME><AMOUNT>1000.000</AMOUNT>"
      "<BILLEDQTY> 100.000 Kgs</BILLEDQTY></ALLINVENTORYENTRIES.LIST>"
      "<ALLINVENTORYENTRIES.LIST><STOCKITEMNAME>Sample</STOCKITEMNAME></ALLINVENTORYENTRIES.LIST>");
  VoucherDraft draft;
  ASSERT_TRUE(read_voucher(*voucher, draft));
  const Voucher& v = draft.voucher;
  EXPECT_EQ(v.number, "ZRC-0001");
  EXPECT_EQ(v.vtype, "OM Tax Invoice");
  EXPECT_EQ(v.date, "20260301");
  EXPECT_EQ(v.party, "Al Noor & Sons");
  EXPECT_EQ(v.party_name, "");  // blanks count as given, then trimmed
  EXPECT_EQ(v.basic_buyer, "");
  ASSERT_EQ(v.lines.size(), 2u);
  EXPECT_EQ(v.lines[0].quantity.to_string(), "100.000");
  EXPECT_EQ(v.lines[0].amount.to_string(), "1000.000");
  // Billed without a quantity, as TallyPrime writes service items: one unit.
  EXPECT_EQ(v.lines[1].quantity.to_string(), "1");
  EXPECT_EQ(v.lines[1].unit, "C62");
  EXPECT_TRUE(v.lines[1].amount.is_zero());
  EXPECT_EQ(v.party_amount, support::Decimal::from_text("-1050.000"));
  ASSERT_EQ(draft.ledger_entries.size(), 1u);  // the party's own and unnamed entries are never tax
  EXPECT_EQ(draft.ledger_entries[0].ledger, "Output VAT 5%");
  EXPECT_EQ(draft.ledger_entries[0].amount, "50.000");
  EXPECT_FALSE(v.optional);
  EXPECT_FALSE(v.cancelled);
}

TEST(ReadVoucher, OptionalCancelledAndAccountingEntries) {
  auto voucher = voucher_xml(
      "<VOUCHERNUMBER>ZRC-9</VOUCHERNUMBER><PARTYLEDGERNAME>Cash</PARTYLEDGERNAME>"
      "<ISOPTIONAL TYPE=\"Logical\">Yes</ISOPTIONAL><ISCANCELLED TYPE=\"Logical\">Yes</ISCANCELLED>"
      "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Cash</LEDGERNAME><AMOUNT>-315.000</AMOUNT></ALLLEDGERENTRIES.LIST>"
      "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Installation</LEDGERNAME><AMOUNT>300.000</AMOUNT>"
      "</ALLLEDGERENTRIES.LIST>");
  VoucherDraft draft;
  ASSERT_TRUE(read_voucher(*voucher, draft)) << "a voucher saved in accounting mode is read";
  EXPECT_TRUE(draft.voucher.optional);
  EXPECT_TRUE(draft.voucher.cancelled);
  EXPECT_EQ(draft.voucher.party_amount, support::Decimal::from_text("-315.000"));
  apply_tax(draft, [](const std::string&) { return false; });
  ASSERT_EQ(draft.voucher.ledger_lines.size(), 1u);
  EXPECT_EQ(draft.voucher.ledger_lines[0].description, "Installation");
  EXPECT_EQ(draft.voucher.ledger_lines[0].unit, "C62");
  EXPECT_EQ(draft.voucher.ledger_lines[0].amount.to_string(), "300.000");
}

TEST(ReadVoucher, PartyNameFallsBackToMailingName) {
  auto voucher = voucher_xml(
      "<VOUCHERNUMBER>X</VOUCHERNUMBER><PARTYMAILINGNAME> Walk-in Buyer </PARTYMAILINGNAME>"
      "<ALLINVENTORYENTRIES.LIST><BILLEDQTY>1</BILLEDQTY></ALLINVENTORYENTRIES.LIST>");
  VoucherDraft draft;
  ASSERT_TRUE(read_voucher(*voucher, draft));
  EXPECT_EQ(draft.voucher.party_name, "Walk-in Buyer");
}

TEST(ReadVoucher, SkipsVouchersWithoutNumber) {
  VoucherDraft draft;
  EXPECT_FALSE(read_voucher(
      *voucher_xml("<ALLINVENTORYENTRIES.LIST><BILLEDQTY>1</BILLEDQTY></ALLINVENTORYENTRIES.LIST>"), draft));
}

TEST(ReadVoucher, BadLineAmountFailsNamingTheVoucher) {
  auto voucher = voucher_xml(
      "<VOUCHERNUMBER>ZRC-9</VOUCHERNUMBER>"
      "<ALLINVENTORYENTRIES.LIST><BILLEDQTY>1</BILLEDQTY><AMOUNT>12,5</AMOUNT></ALLINVENTORYENTRIES.LIST>");
  VoucherDraft draft;
  try {
    read_voucher(*voucher, draft);
    FAIL() << "expected a failure";
  } catch (const VoucherDataError& e) {
    EXPECT_STREQ(e.what(), "voucher ZRC-9: amount '12,5' is not a number");
  }
}

TEST(ApplyTax, SumsTaxLedgersByParentGroup) {
  VoucherDraft draft;
  draft.ledger_entries = {{"VAT 5%", "-25.000"},
                          {"Freight", "10.000"},
                          {"VAT 5%", "-25.000"},
                          {"Odd VAT", "n/a"},
                          {"Blank VAT", ""}};
  apply_tax(draft, [](const std::string& ledger) {
    if (ledger == "Freight") return is_tax_group("Indirect Expenses");
    if (ledger == "Odd VAT") return is_tax_group("duties and TAXES");
    return is_tax_group("Duties & Taxes");
  });
  EXPECT_EQ(draft.voucher.tax_amount->to_string(), "50.000");
  EXPECT_EQ(draft.voucher.tax_ledgers,
            (std::vector<std::string>{"VAT 5%", "VAT 5%", "Odd VAT", "Blank VAT"}));
}

TEST(ParseTallyAmount, PlainAndForeignCurrencyForms) {
  struct Case {
    const char* text;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"-425.000", "-425.000"},
      {" 12.5 ", "12.5"},
      {"-$ 10000.0000 @ \u20b9 42.50/$  = -\u20b9 425000.00", "-425000.00"},
      {"-$ 10000.0000 @ \u20b9 42.50/$  = \u20b9 -425000.00", "-425000.00"},
      {"$ 10000.0000 @ ? 42.50/$ = ? 425000.00", "425000.00"},
      {"$ 200.0000 = \u20b9 8500.00/Nos", "8500.00"},
      {"$ 200.0000 = ?8500.00/Nos", "8500.00"},
      {"-$ 5 @ Rs. 80/$ = -Rs. 400", "-400"},
      {"$ 200 = ", std::nullopt},
      {"$ 200 = ? abc", std::nullopt},
      {"$ 1 = -? -5", std::nullopt},
      {"$ 425.00", std::nullopt},  // no "=": a plain decimal or nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Decimal> value = parse_tally_amount(c.text);
    ASSERT_EQ(value.has_value(), c.value.has_value());
    if (value) {
      EXPECT_EQ(value->to_string(), *c.value);
    }
  }
}

TEST(TaxByAncestry, WalksUpTheGroupTree) {
  std::map<std::string, std::string> groups = {{"Duties & Taxes", "Current Liabilities"},
                                               {"VAT", "Duties & Taxes"},
                                               {"Output", "VAT"},
                                               {"A", "B"},
                                               {"B", "A"},
                                               {"Current Liabilities", "Primary"}};
  // A chain longer than the limit ends the walk.
  for (int i = 0; i < GROUP_DEPTH_LIMIT + 5; ++i)
    groups["Deep " + std::to_string(i)] = i == 0 ? "Duties & Taxes" : "Deep " + std::to_string(i - 1);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Duties & Taxes", true},
      {"duties & TAXES", true},
      {"Output", true},
      {"Deep 10", true},
      {"Deep " + std::to_string(GROUP_DEPTH_LIMIT + 4), false},
      {"A", false},
      {"Current Liabilities", false},
      {"Unknown", false},
      {"", false},
  };
  for (const auto& [group, tax] : cases) EXPECT_EQ(is_tax_by_ancestry(group, groups), tax) << group;
}

TEST(ApplyTax, NoTaxLedgerMeansZero) {
  VoucherDraft draft;
  draft.ledger_entries = {{"Freight", "10.000"}};
  apply_tax(draft, [](const std::string&) { return is_tax_group("Indirect Expenses"); });
  EXPECT_TRUE(draft.voucher.tax_amount->is_zero());
  EXPECT_TRUE(draft.voucher.tax_ledgers.empty());
}

}  // namespace
}  // namespace tally_connector
