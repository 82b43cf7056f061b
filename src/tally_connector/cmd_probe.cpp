#include "support/text.h"
#include "tally_connector/cli.h"

#include <algorithm>
#include <ostream>
#include <set>

namespace tally_connector {

namespace {

constexpr double PING_TIMEOUT_SECONDS = 8;

// Pads with blanks on the right to `width` characters; longer text is not cut.
std::string pad_right(const std::string& text, size_t width) {
  size_t length = support::utf8_length(text);
  return length >= width ? text : text + std::string(width - length, ' ');
}

std::string distinct_units(const Voucher& voucher) {
  std::set<std::string> units;
  for (const VoucherLine& line : voucher.lines) units.insert(line.tally_unit);
  std::string joined;
  for (auto unit = units.begin(); unit != units.end(); ++unit) {
    if (unit != units.begin()) joined += ",";
    joined += *unit;
  }
  return joined;
}

}  // namespace

void cmd_probe(const Connector& connector, std::ostream& out) {
  const TallyGateway& gateway = connector.gateway;
  std::string reply;
  try {
    reply = gateway_ping(gateway, PING_TIMEOUT_SECONDS);
  } catch (const std::exception& e) {
    throw CommandError("Tally gateway unreachable at " + gateway.url + ": " + e.what());
  }
  out << "tally    : " << support::trim(reply) << "\n";

  CompanyInfo company = get_company(gateway);
  out << "company  : " << company.name << "  vatin=" << (company.vatin.empty() ? "(unset)" : company.vatin)
      << "  country=" << company.country << "\n";

  const VoucherRegisterRead read = read_voucher_register(gateway);
  out << "vouchers : " << read.vouchers.size() << " sales vouchers";
  if (!read.left_out.empty()) out << " (" << read.left_out.size() << " other vouchers are no invoice)";
  out << "\n";
  for (const Voucher& v : read.vouchers) {
    if (!v.number.starts_with("ZRC-")) continue;
    out << "   " << pad_right(v.vtype, 15) << " " << pad_right(v.number, 20) << " " << v.lines.size()
        << " lines  units=" << distinct_units(v) << "\n";
  }
  // Named, never dropped in silence; the others are read all the same.
  for (const UnreadableVoucher& bad : read.unreadable) out << "   ! " << bad.error << "\n";
  // A register that could not be read is no empty register: a script that
  // probes the setup must not be told all is well.
  if (read.parse_error) throw CommandError("parse failed: " + *read.parse_error);
}

}  // namespace tally_connector
