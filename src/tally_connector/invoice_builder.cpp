#include "tally_connector/invoice_builder.h"

#include "support/text.h"
#include "tally_connector/credit_reference.h"
#include "tally_connector/sale_kind.h"
#include "tally_connector/tally_gateway.h"
#include "tally_connector/voucher_register.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tally_connector {
namespace {

constexpr const char* PEPPOL_PREFIX = "0248:";
constexpr size_t LOCATION_ID_CHARS = 100;

// The text split into characters (code points); a stray byte counts as one.
std::vector<std::string_view> _chars(std::string_view text) {
  std::vector<std::string_view> chars;
  size_t start = 0;
  for (size_t i = 1; i <= text.size(); ++i) {
    if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      chars.push_back(text.substr(start, i - start));
      start = i;
    }
  }
  return chars;
}

std::string _join(const std::vector<std::string_view>& chars, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < chars.size(); ++i) out += chars[i];
  return out;
}

// TallyPrime's YYYYMMDD becomes YYYY-MM-DD; any other length passes through.
std::string _issue_date(const std::string& date) {
  const auto chars = _chars(date);
  if (chars.size() != 8) return date;
  return _join(chars, 0, 4) + "-" + _join(chars, 4, 6) + "-" + _join(chars, 6, 8);
}

ordered_json _seller(const CompanyInfo& company, const PartyDirectory& parties) {
  ordered_json seller = ordered_json::object();
  seller["name"] = company.name;
  seller["vat_number"] = company.vatin;
  seller["tax_scheme"] = "VAT";
  seller["peppol_id"] = company.vatin.empty() ? "" : PEPPOL_PREFIX + company.vatin;
  seller["address"] = address_for(parties, company.name, "seller");
  // An identifier without its scheme says nothing the platform can use.
  const std::string identifier = party_identifier(parties, company.name, "seller");
  const std::string scheme = party_identifier_scheme(parties, company.name, "seller");
  if (!identifier.empty() && !scheme.empty()) {
    seller["identifier"] = identifier;
    seller["identifier_scheme"] = scheme;
  }
  return seller;
}

ordered_json _buyer(const BuyerInfo& buyer, bool b2c, bool export_sale, const PartyDirectory& parties) {
  ordered_json party = ordered_json::object();
  if (b2c) {
    // A walk-in customer: the directory is not consulted.
    party["name"] = buyer.name.empty() ? "Cash Customer" : buyer.name;
    party["address"] = COUNTRY_ONLY;
  } else if (export_sale) {
    // A foreign buyer is named by the substitute participant, never by a VAT
    // number, and its own identifier goes under the catch-all scheme.
    party["name"] = buyer.name;
    party["peppol_id"] = SUB_EXPORT_NON_PEPPOL;
    party["address"] = address_for(parties, buyer.name, "buyer");
    const std::string identifier = party_identifier(parties, buyer.name, "buyer");
    if (!identifier.empty()) {
      party["identifier"] = identifier;
      party["identifier_scheme"] = "OTHID";
    }
  } else {
    party["name"] = buyer.name;
    party["vat_number"] = buyer.vatin;
    party["peppol_id"] = PEPPOL_PREFIX + buyer.vatin;
    party["address"] = address_for(parties, buyer.name, "buyer");
  }
  return party;
}

// A figure of the document as a JSON number. One too large for a double
// (an AMOUNT of 1E+400) has no JSON text: the voucher's data is at fault.
double _number(const Voucher& voucher, std::string_view field, double value) {
  if (!std::isfinite(value))
    throw VoucherDataError("voucher " + voucher.number + ": " + std::string(field) +
                           " is too large to be written as a number");
  return value;
}

struct VoucherTax {
  Decimal tax;
  Decimal rate;  // per cent, of the lines that carry VAT
};

VoucherTax _voucher_tax(const Voucher& voucher, const Decimal& net, const Decimal& standard_net) {
  const bool posted = !voucher.tax_ledgers.empty() || voucher.tax_amount.has_value();
  if (!posted) return {(standard_net * VAT_RATE).divide(100).quantize(-3), VAT_RATE};
  Decimal tax = voucher.tax_amount.value_or(Decimal());
  // The register holds the tax as a magnitude, while a credit note's lines
  // carry negative amounts: the tax follows the sign of the net, or the
  // gross and the rate would come out wrong.
  if (net.is_negative()) tax = -tax.abs();
  return {tax, standard_rate(tax, standard_net)};
}

}  // namespace

const std::map<std::string, std::string, std::less<>> DOC_TYPE = {
    {"OM Tax Invoice", "invoice"},     {"Sales", "invoice"},
    {"OM Credit Note", "credit_note"}, {"Credit Note", "credit_note"},
    {"OM Debit Note", "debit_note"},   {"Debit Note", "debit_note"},
};

std::string document_type(std::string_view vtype) {
  auto found = DOC_TYPE.find(vtype);
  return found == DOC_TYPE.end() ? "invoice" : found->second;
}

std::string document_type(const Voucher& voucher) {
  if (voucher.base_type == "Credit Note") return "credit_note";
  if (voucher.base_type == "Debit Note") return "debit_note";
  if (voucher.base_type == "Sales") return "invoice";
  return document_type(voucher.vtype);
}

bool is_note(const Voucher& voucher) {
  const std::string type = document_type(voucher);
  return type == "credit_note" || type == "debit_note";
}

std::vector<VoucherLine> invoice_lines(const Voucher& voucher, const ItemTable& items) {
  std::vector<VoucherLine> lines = voucher.lines;
  for (const VoucherLine& line : voucher.ledger_lines)
    if (!is_rounding_ledger(items, line.description)) lines.push_back(line);
  if (!is_note(voucher)) return lines;
  // A credit note's items are debited in TallyPrime, so their amounts come
  // negative; the document's type already says which way it goes, and its
  // quantities and prices are positive.
  Decimal net;
  for (const VoucherLine& line : lines) net += line.amount;
  for (VoucherLine& line : lines) {
    if (net.is_negative()) line.amount = -line.amount;
    line.quantity = line.quantity.abs();
  }
  return lines;
}

std::vector<VoucherLine> rounding_lines(const Voucher& voucher, const ItemTable& items) {
  std::vector<VoucherLine> lines;
  for (const VoucherLine& line : voucher.ledger_lines)
    if (is_rounding_ledger(items, line.description)) lines.push_back(line);
  return lines;
}

Decimal standard_rate(const Decimal& tax, const Decimal& standard_net) {
  if (standard_net.is_zero() || tax.is_zero()) return Decimal();
  return (tax.divide(standard_net) * 100).quantize(-2);
}

double q3(const Decimal& value) {
  return value.quantize(-3).to_double();
}

// The line's unit code: the reader's, or for a word it could not map, the
// company's own code from items.json.
std::string unit_of(const ItemTable& items, const VoucherLine& line) {
  if (line.tally_unit.empty() || UNIT_MAP.contains(line.tally_unit)) return line.unit;
  return unit_code(items, line.tally_unit).value_or(line.unit);
}

InvoiceTotals invoice_totals(const Voucher& voucher, const ItemTable& items, bool export_sale) {
  InvoiceTotals totals;
  for (const VoucherLine& line : invoice_lines(voucher, items)) {
    totals.treatments.push_back(line_treatment(items, export_sale, line.description));
    totals.net += line.amount;
    if (!is_zero_tax_category(totals.treatments.back().category)) totals.standard_net += line.amount;
  }
  auto [tax, rate] = _voucher_tax(voucher, totals.net, totals.standard_net);
  const bool all_zero_rated = !totals.treatments.empty() &&
                              std::all_of(totals.treatments.begin(), totals.treatments.end(),
                                          [](const auto& t) { return is_zero_tax_category(t.category); });
  if (!all_zero_rated) {
    totals.tax = tax;
    totals.rate = rate;
  }
  totals.gross = totals.net + totals.tax;
  return totals;
}

ordered_json to_cim(const Voucher& voucher, const CompanyInfo& company, const BuyerInfo& buyer,
                    const PartyDirectory& parties, const ItemTable& items, const Payment& payment) {
  const bool b2c = is_b2c(parties, buyer);
  // A buyer abroad makes every line a zero-rated export.
  // A buyer abroad makes every line a zero-rated export.
  const bool export_sale = is_export_buyer(parties, buyer);
  const std::string issue_date = _issue_date(voucher.date);

  const std::vector<VoucherLine> billed = invoice_lines(voucher, items);
  const InvoiceTotals figures = invoice_totals(voucher, items, export_sale);
  const std::vector<LineTreatment>& treatments = figures.treatments;
  const Decimal& net = figures.net;
  const Decimal& tax = figures.tax;
  const Decimal& rate = figures.rate;
  const Decimal& gross = figures.gross;

  ordered_json lines = ordered_json::array();
  for (size_t i = 0; i < billed.size(); ++i) {
    const VoucherLine& line = billed[i];
    const Decimal unit_price = line.quantity.is_zero() ? Decimal() : line.amount.divide(line.quantity);
    ordered_json out = ordered_json::object();
    out["line_number"] = static_cast<std::int64_t>(i + 1);
    out["description"] = line.description;
    out["quantity"] = _number(voucher, "quantity", line.quantity.to_double());
    out["unit"] = unit_of(items, line);
    out["unit_price"] = _number(voucher, "unit_price", q3(unit_price));
    out["tax_category"] = treatments[i].category;
    out["tax_rate"] =
        is_zero_tax_category(treatments[i].category) ? 0.0 : _number(voucher, "tax_rate", rate.to_double());
    if (const auto& code = treatments[i].exemption_code; code && !code->empty())
      out["tax_exemption_reason_code"] = *code;
    lines.push_back(std::move(out));
  }

  ordered_json delivery = ordered_json::object();
  delivery["date"] = issue_date;
  if (!voucher.consignee.empty() && voucher.consignee != buyer.name)
    delivery["location_id"] = _join(_chars(voucher.consignee), 0, LOCATION_ID_CHARS);

  ordered_json totals = ordered_json::object();
  totals["line_extension_amount"] = _number(voucher, "line_extension_amount", q3(net));
  totals["net_amount"] = _number(voucher, "net_amount", q3(net));
  totals["tax_amount"] = _number(voucher, "tax_amount", q3(tax));
  totals["gross_amount"] = _number(voucher, "gross_amount", q3(gross));
  totals["payable_amount"] = _number(voucher, "payable_amount", q3(gross));

  ordered_json cim = ordered_json::object();
  cim["document_type"] = document_type(voucher);
  cim["number"] = voucher.number;
  cim["issue_date"] = issue_date;
  cim["due_date"] = issue_date;
  cim["currency"] = "OMR";
  cim["buyer_reference"] = "TALLY-" + voucher.number;
  if (const CorrectedInvoice corrected = corrected_invoice(voucher); corrected.number)
    cim["original_invoice"] = ordered_json::object({{"number", *corrected.number}});
  cim["seller"] = _seller(company, parties);
  cim["buyer"] = _buyer(buyer, b2c, export_sale, parties);
  cim["delivery"] = std::move(delivery);
  cim["payment"] = ordered_json::object({{"means", payment.means}, {"terms", payment.terms}});
  cim["lines"] = std::move(lines);
  cim["totals"] = std::move(totals);
  if (export_sale) cim["delivery_country"] = buyer_country(parties, buyer);
  cim["om_invoice_kind"] = export_sale ? "export" : b2c ? "simplified" : "standard";
  return cim;
}

ordered_json wrap(const ordered_json& cim, const Voucher& voucher, const std::string& tally_url,
                  const PartyDirectory& parties) {
  std::string seller_name;
  if (auto seller = cim.find("seller"); seller != cim.end() && seller->is_object()) {
    if (auto name = seller->find("name"); name != seller->end() && name->is_string())
      seller_name = name->get<std::string>();
  }
  std::string gateway = tally_url;
  while (!gateway.empty() && gateway.back() == '/') gateway.pop_back();

  ordered_json metadata = ordered_json::object();
  metadata["source"] = "tally";
  metadata["source_system"] = "TallyPrime";
  metadata["source_company"] = seller_name;
  metadata["source_voucher_type"] = voucher.vtype;
  metadata["source_voucher_number"] = voucher.number;
  metadata["source_gateway"] = gateway;
  metadata["connector"] = "tally";
  // Dispatch details serve the platform's preview only; they never change
  // the document itself.
  if (!voucher.dispatch.empty()) {
    ordered_json dispatch = ordered_json::object();
    for (const DispatchDetail& detail : voucher.dispatch)
      dispatch[detail.key] = ordered_json::object({{"label", detail.label}, {"value", detail.value}});
    metadata["tally_dispatch"] = std::move(dispatch);
  }
  const std::string logo = party_attr(parties, seller_name, "seller", "logo_url");
  if (!logo.empty()) metadata["tally_branding"] = ordered_json::object({{"logo_url", logo}});

  ordered_json request = ordered_json::object();
  request["invoice"] = cim;
  request["metadata"] = std::move(metadata);
  return request;
}

}  // namespace tally_connector
