#include "tally_agent/register_reader.h"

namespace tally_agent {

using tally_connector::Voucher;

tally_connector::VoucherRegisterRead read_register(const tally_connector::TallyGateway& gateway) {
  tally_connector::VoucherRegisterRead read = tally_connector::read_voucher_register(gateway);
  if (read.parse_error) throw RegisterUnreadable("parse failed: " + *read.parse_error);
  return read;
}

std::optional<std::string> read_counter(const tally_connector::TallyGateway& gateway) {
  try {
    return tally_connector::get_voucher_counter(gateway);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<RegisterRead> cached_read(const RegisterCache& cache, const std::optional<std::string>& counter,
                                        double now, double max_age) {
  if (!counter) return std::nullopt;
  std::lock_guard lock(cache._lock);
  const std::optional<RegisterRead>& last = cache._last;
  if (!last || last->counter != counter || now - last->read_at >= max_age || now < last->read_at)
    return std::nullopt;
  return last;
}

void remember_read(RegisterCache& cache, const RegisterRead& read) {
  if (!read.counter) return;
  std::lock_guard lock(cache._lock);
  cache._last = read;
}

std::shared_ptr<const std::vector<Voucher>> shown_register(RegisterCache& cache,
                                                           const tally_connector::TallyGateway& gateway,
                                                           double now, double max_age) {
  if (max_age <= 0) return std::make_shared<const std::vector<Voucher>>(read_register(gateway).vouchers);
  const std::optional<std::string> counter = read_counter(gateway);
  if (std::optional<RegisterRead> cached = cached_read(cache, counter, now, max_age)) return cached->vouchers;
  tally_connector::VoucherRegisterRead read = read_register(gateway);
  RegisterRead fresh{std::make_shared<const std::vector<Voucher>>(std::move(read.vouchers)), counter, now,
                     std::move(read.unreadable)};
  remember_read(cache, fresh);
  return fresh.vouchers;
}

}  // namespace tally_agent
