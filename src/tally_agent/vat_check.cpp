#include "tally_agent/vat_check.h"

#include <cstdio>
#include <set>
#include <vector>

namespace tally_agent {

using support::Decimal;

namespace {

// A number of the document as an exact decimal, to its three places.
Decimal _amount(const nlohmann::ordered_json& value) {
  if (!value.is_number()) return Decimal();
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value.get<double>());
  return Decimal::parse(text).value_or(Decimal());
}

std::string _joined(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

std::optional<std::string> vat_mismatch(const tally_connector::Voucher& voucher,
                                        const nlohmann::ordered_json& cim,
                                        const tally_connector::ItemTable& items) {
  // The document's VAT as its lines carry it: its VAT total spread over
  // the lines it taxes, none on the lines it zero-rates. One rate for the
  // voucher, so only the zero-rated lines make the two differ.
  const nlohmann::ordered_json empty = nlohmann::ordered_json::array();
  const nlohmann::ordered_json& lines =
      cim.contains("lines") && cim["lines"].is_array() ? cim["lines"] : empty;
  const Decimal total = cim.contains("totals") && cim["totals"].is_object()
                            ? _amount(cim["totals"].value("tax_amount", 0.0))
                            : Decimal();
  Decimal net, taxed;
  for (std::size_t i = 0; i < voucher.lines.size(); ++i) {
    net += voucher.lines[i].amount;
    const bool zero = i < lines.size() && lines[i].is_object() &&
                      tally_connector::is_zero_tax_category(lines[i].value("tax_category", std::string()));
    if (!zero) taxed += voucher.lines[i].amount;
  }
  const Decimal invoiced = net.is_zero() ? Decimal() : (total * taxed).divide(net);
  // The register keeps the tax as a magnitude; a credit note's follows its
  // negative lines, as in the document.
  Decimal posted = voucher.tax_amount.value_or(Decimal());
  if (net.is_negative()) posted = -posted.abs();
  const Decimal allowed = Decimal::from_text("0.001") * static_cast<long long>(voucher.lines.size());
  if ((invoiced - posted).abs() <= allowed) return std::nullopt;

  // Too little VAT points at items treated as zero-rated, too much at
  // items treated as standard-rated.
  const bool too_little = invoiced.abs() < posted.abs();
  std::set<std::string> suspects, all;
  for (const auto& line : voucher.lines) {
    all.insert(line.description);
    const bool zero =
        tally_connector::is_zero_tax_category(tally_connector::line_category(items, line.description));
    if (zero == too_little) suspects.insert(line.description);
  }
  return "VAT in the invoice (" + invoiced.quantize(-3).to_string() +
         ") differs from the VAT posted in TallyPrime (" + posted.quantize(-3).to_string() +
         ") - check the VAT treatment of " + _joined(suspects.empty() ? all : suspects) +
         " in the Item VAT tab";
}

}  // namespace tally_agent
