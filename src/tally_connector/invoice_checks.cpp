#include "tally_connector/invoice_checks.h"

#include "support/text.h"
#include "tally_connector/credit_reference.h"
#include "tally_connector/invoice_builder.h"
#include "tally_connector/sale_kind.h"

#include <cstdio>
#include <set>

namespace tally_connector {

const support::Regex _VATIN_RE(R"(\AOM[0-9]{10}\z)");

namespace {

using support::Decimal;

bool _matches_whole(const support::Regex& pattern, const std::string& text) {
  return pattern.match(text).has_value();
}

bool _digits_only(const std::string& text) {
  // Digits of any script: TallyPrime numbers a voucher on its own when the
  // number is left blank.
  static const support::Regex digits(R"(\A\d+\z)");
  return _matches_whole(digits, text);
}

// "a", "a and b", "a, b and c".
std::string _listed(const std::vector<std::string>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += i + 1 == parts.size() ? " and " : ", ";
    joined += parts[i];
  }
  return joined;
}

// A figure of the document as an exact decimal, to its three places.
Decimal _document_amount(const nlohmann::ordered_json& cim, const char* name) {
  auto totals = cim.find("totals");
  if (totals == cim.end() || !totals->is_object()) return Decimal();
  auto value = totals->find(name);
  if (value == totals->end() || !value->is_number()) return Decimal();
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value->get<double>());
  return Decimal::parse(text).value_or(Decimal());
}

// The lines the invoice bills, split by whether their category carries VAT.
struct TaxSplit {
  Decimal net;
  Decimal standard_net;
  std::set<std::string> standard;  // descriptions, sorted by bytes
  std::set<std::string> zero;
};

TaxSplit _split(const Voucher& voucher, const ItemTable& items, bool export_sale) {
  TaxSplit split;
  for (const VoucherLine& line : invoice_lines(voucher, items)) {
    split.net += line.amount;
    if (is_zero_tax_category(line_treatment(items, export_sale, line.description).category)) {
      split.zero.insert(line.description);
    } else {
      split.standard_net += line.amount;
      split.standard.insert(line.description);
    }
  }
  return split;
}

std::string _names(const std::set<std::string>& first_choice, const std::set<std::string>& otherwise) {
  const std::set<std::string>& names = first_choice.empty() ? otherwise : first_choice;
  return support::join({names.begin(), names.end()}, ", ");
}

std::optional<std::string> _total_problem(const Voucher& voucher, const nlohmann::ordered_json& cim,
                                          const ItemTable& items) {
  if (!voucher.party_amount)
    return "the voucher has no entry for its party '" + voucher.party +
           "', so the invoice's total cannot be checked against it";
  const Decimal invoiced = _document_amount(cim, "payable_amount").abs();
  const Decimal expected = voucher.party_amount->abs();
  if ((invoiced - expected).abs() <= TOTAL_TOLERANCE) return std::nullopt;
  std::string text =
      "the invoice totals " + grouped_amount(invoiced) + " but the voucher " + grouped_amount(expected);
  std::vector<std::string> left_out;
  for (const VoucherLine& line : rounding_lines(voucher, items))
    if (!line.amount.is_zero())
      left_out.push_back("'" + line.description + "' " + grouped_amount(line.amount));
  if (!left_out.empty())
    text += ": " + _listed(left_out) + (left_out.size() == 1 ? " is" : " are") + " not in the invoice";
  return text;
}

}  // namespace

std::string grouped_amount(const Decimal& amount) {
  std::string text = amount.quantize(-3).to_string();
  const bool negative = !text.empty() && text.front() == '-';
  const std::size_t digits_from = negative ? 1 : 0;
  std::size_t point = text.find('.');
  if (point == std::string::npos) point = text.size();
  for (std::size_t at = point; at > digits_from + 3; at -= 3) text.insert(at - 3, ",");
  return text;
}

std::vector<std::string> precheck(const Voucher& voucher, const CompanyInfo& company, const BuyerInfo& buyer,
                                  const PartyDirectory& parties, const ItemTable& items) {
  std::vector<std::string> problems;
  const SaleDecision sale = decide_sale(parties, buyer, voucher);
  if (sale.kind == SaleKind::held) problems.push_back(sale.hold);
  const bool export_sale = sale.kind == SaleKind::export_sale;
  if (export_sale && voucher.tax_amount && !voucher.tax_amount->is_zero()) {
    // The invoice must say what the voucher says: an export carries no VAT,
    // so VAT charged on the voucher is for the clerk to take off.
    problems.push_back(support::trim(buyer.name) + " is abroad (" + buyer_country(parties, buyer) +
                       "), so this sale is a zero-rated export, but the voucher charges VAT of " +
                       grouped_amount(*voucher.tax_amount) +
                       " - remove the VAT ledger from the voucher in TallyPrime");
  }
  if (const CorrectedInvoice corrected = corrected_invoice(voucher); !corrected.hold.empty())
    problems.push_back(corrected.hold);
  const std::vector<VoucherLine> lines = invoice_lines(voucher, items);
  if (lines.empty()) problems.push_back("voucher has no item or income lines");

  const std::string number = support::trim(voucher.number);
  if (number.empty()) {
    problems.push_back("voucher has no number");
  } else if (_digits_only(number)) {
    problems.push_back("voucher number '" + number +
                       "' looks auto-assigned \u2014 the number was probably left blank; it is the OTA "
                       "correlation key (TDD UUIDv5)");
  }

  // Only a sale known to be domestic is asked for VAT: a buyer whose
  // country is not known yet may be abroad.
  std::vector<std::string> standard_rated;
  for (const VoucherLine& line : lines)
    if (!is_zero_tax_category(line_treatment(items, export_sale, line.description).category))
      standard_rated.push_back(line.description);
  if (sale.kind == SaleKind::domestic && !standard_rated.empty() &&
      (!voucher.tax_amount || voucher.tax_amount->is_zero())) {
    problems.push_back(
        "voucher has standard-rated lines but no tax ledger posting \u2014 add the VAT ledger on the row "
        "beneath the items. Refusing to assume a rate. (Zero-rated/exempt items need no tax line; set their "
        "taxability on the stock item.)");
  }

  // A unit the platform cannot carry is caught here, not rejected there.
  std::set<std::pair<std::string, std::string>> unit_problems;
  for (const VoucherLine& line : voucher.lines) {
    if (unit_code(items, line.tally_unit)) continue;
    if (!unit_problems.emplace(line.tally_unit, line.description).second) continue;
    problems.push_back("unit '" + line.tally_unit + "' of item '" + line.description +
                       "' has no unit code - add the unit with its code under \"units\" in the Item VAT "
                       "file (items.json in the connector's folder)");
  }

  if (company.vatin.empty()) {
    problems.push_back("company has no VAT registration number");
  } else if (!_matches_whole(_VATIN_RE, company.vatin)) {
    problems.push_back("your company's VAT number '" + company.vatin + "' must be OM followed by 10 digits");
  }

  if (is_b2c(parties, buyer) || is_export_buyer(parties, buyer)) {
    // A domestic buyer without a VAT number, or one abroad: no Omani VAT
    // number to check.
  } else if (!_matches_whole(_VATIN_RE, buyer.vatin)) {
    problems.push_back("the buyer's VAT number '" + buyer.vatin + "' must be OM followed by 10 digits");
  }
  return problems;
}

namespace {

// The VAT of the voucher and of its document, and the lines that carry it.
struct VatFigures {
  TaxSplit split;
  Decimal posted;    // as TallyPrime posted it, with the sign of the net
  Decimal invoiced;  // the document's VAT total
  bool differs() const { return (invoiced - posted).abs() > TOTAL_TOLERANCE; }
};

bool _is_export(const nlohmann::ordered_json& cim) {
  auto kind = cim.find("om_invoice_kind");
  return kind != cim.end() && kind->is_string() && kind->get_ref<const std::string&>() == "export";
}

VatFigures _vat_figures(const Voucher& voucher, const nlohmann::ordered_json& cim, const ItemTable& items) {
  VatFigures vat{_split(voucher, items, _is_export(cim)), voucher.tax_amount.value_or(Decimal()),
                 _document_amount(cim, "tax_amount")};
  // The register keeps the tax as a magnitude; a credit note's follows its
  // negative lines, as in the document.
  if (vat.split.net.is_negative()) vat.posted = -vat.posted.abs();
  return vat;
}

std::optional<std::string> _vat_problem(const VatFigures& vat) {
  const TaxSplit& split = vat.split;
  if (vat.differs()) {
    // Too little VAT points at items treated as zero-rated, too much at
    // items treated as standard-rated.
    const bool too_little = vat.invoiced.abs() < vat.posted.abs();
    std::set<std::string> all = split.standard;
    all.insert(split.zero.begin(), split.zero.end());
    return "VAT in the invoice (" + vat.invoiced.quantize(-3).to_string() +
           ") differs from the VAT posted in TallyPrime (" + vat.posted.quantize(-3).to_string() +
           ") - check the VAT treatment of " + _names(too_little ? split.zero : split.standard, all) +
           " in the Item VAT tab";
  }
  if (vat.posted.is_zero() || split.standard_net.is_zero()) return std::nullopt;
  const Decimal rate = vat.posted.divide(split.standard_net) * 100;
  if ((rate - VAT_RATE).abs() <= RATE_TOLERANCE) return std::nullopt;
  // Below the rate: a line taxed as standard that is not; above it: one
  // taken for zero-rated that is taxed.
  const std::string suspects =
      rate < VAT_RATE ? _names(split.standard, split.zero) : _names(split.zero, split.standard);
  return "VAT posted (" + grouped_amount(vat.posted.abs()) + ") is " + rate.quantize(-2).to_string() +
         " % of the standard-rated lines (" + grouped_amount(split.standard_net.abs()) + "), not " +
         VAT_RATE.to_string() + " % - check the VAT treatment of " + suspects;
}

}  // namespace

std::vector<std::string> document_problems(const Voucher& voucher, const nlohmann::ordered_json& cim,
                                           const ItemTable& items) {
  std::vector<std::string> problems;
  const VatFigures vat = _vat_figures(voucher, cim, items);
  // VAT posted on an export is the pre-check's to tell (take it off the
  // voucher); no advice here may suggest VAT on an export.
  const bool vat_on_export = _is_export(cim) && !vat.posted.is_zero();
  // VAT the invoice leaves out makes its total short as well: the VAT
  // problem says why, the total's would only repeat it.
  if (!vat.differs() && !vat_on_export)
    if (auto total = _total_problem(voucher, cim, items)) problems.push_back(*total);
  for (const VoucherLine& line : rounding_lines(voucher, items)) {
    if (line.amount.is_zero()) continue;
    problems.push_back(
        "'" + line.description + "' rounds the voucher off by " + grouped_amount(line.amount) +
        ", which an invoice has no place for - save the voucher without rounding in TallyPrime");
  }
  if (vat_on_export) return problems;
  if (auto problem = _vat_problem(vat)) problems.push_back(*problem);
  return problems;
}

}  // namespace tally_connector
