#include "tally_agent/register_reader.h"

namespace tally_agent {

std::vector<tally_connector::Voucher> read_register(const tally_connector::TallyGateway& gateway) {
  tally_connector::VoucherRegisterRead read = tally_connector::read_voucher_register(gateway);
  if (read.parse_error) throw RegisterUnreadable("parse failed: " + *read.parse_error);
  return std::move(read.vouchers);
}

std::vector<tally_connector::Voucher> read_register_or_empty(const tally_connector::TallyGateway& gateway) {
  return tally_connector::get_vouchers(gateway);
}

}  // namespace tally_agent
