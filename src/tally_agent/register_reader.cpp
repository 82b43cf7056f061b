#include "tally_agent/register_reader.h"

#include <algorithm>
#include <iterator>
#include <set>

namespace tally_agent {

using tally_connector::Voucher;

tally_connector::VoucherRegisterRead read_register(const tally_connector::TallyGateway& gateway,
                                                   const std::function<void()>& between_months) {
  tally_connector::VoucherRegisterRead read =
      tally_connector::read_voucher_register_by_month(gateway, between_months);
  if (read.parse_error) throw RegisterUnreadable("parse failed: " + *read.parse_error);
  return read;
}

namespace {

// The held register with what changed since merged in; nullopt when the
// changes cannot be placed (a voucher without identity).
std::optional<RegisterRead> _merged(const RegisterRead& held, tally_connector::VoucherRegisterRead&& part) {
  std::set<std::string> touched;
  auto touch = [&](const std::string& master_id) {
    touched.insert(master_id);
    return !master_id.empty();
  };
  for (const Voucher& v : part.vouchers)
    if (!touch(v.master_id)) return std::nullopt;
  for (const Voucher& v : part.deleted)
    if (!touch(v.master_id)) return std::nullopt;
  for (const auto& v : part.left_out)
    if (!touch(v.master_id)) return std::nullopt;
  for (const auto& v : part.unreadable)
    if (!touch(v.master_id)) return std::nullopt;
  auto vouchers = std::make_shared<std::vector<Voucher>>();
  vouchers->reserve(held.vouchers->size() + part.vouchers.size());
  for (const Voucher& v : *held.vouchers)
    if (!touched.contains(v.master_id)) vouchers->push_back(v);
  std::move(part.vouchers.begin(), part.vouchers.end(), std::back_inserter(*vouchers));
  RegisterRead merged;
  merged.vouchers = std::move(vouchers);
  for (const auto& bad : held.unreadable)
    if (!touched.contains(bad.master_id)) merged.unreadable.push_back(bad);
  std::move(part.unreadable.begin(), part.unreadable.end(), std::back_inserter(merged.unreadable));
  merged.full_read_at = held.full_read_at;
  merged.full_read_largest_reply = held.full_read_largest_reply;
  return merged;
}

RegisterRead _full_read(RegisterFollower& follower, RegisterCache& cache,
                        const tally_connector::TallyGateway& gateway,
                        const std::optional<std::string>& counter, double now, double full_every,
                        const std::function<void()>& between_months) {
  std::optional<RegisterRead> read;
  if (full_every > 0) {
    // The bridge's own read, when it is a full one and as recent.
    read = cached_read(cache, counter, now, full_every);
    if (read && read->full_read_at != read->read_at) read.reset();
  }
  if (!read) {
    tally_connector::VoucherRegisterRead fresh = read_register(gateway, between_months);
    read = RegisterRead{std::make_shared<const std::vector<Voucher>>(std::move(fresh.vouchers)),
                        counter,
                        now,
                        std::move(fresh.unreadable),
                        fresh.highest_alter_id,
                        now,
                        fresh.largest_reply_bytes};
    if (full_every > 0) remember_read(cache, *read);
  }
  const std::optional<long long> value = counter_value(counter);
  follower.held = read;
  follower.period = tally_connector::register_period(gateway);
  follower.counter = value;
  // The counter was asked before the read, so the read holds every change
  // up to it. Changes made since have higher AlterIDs and are read again
  // next time, which does no harm; a company restored with lower AlterIDs
  // is followed from its own counter on.
  follower.highest_alter_id = value.value_or(read->highest_alter_id);
  follower.reply_limit = tally_connector::register_reply_limit_after(read->full_read_largest_reply);
  return *read;
}

}  // namespace

std::optional<long long> counter_value(const std::optional<std::string>& counter) {
  if (!counter || counter->empty() || counter->size() > 18 ||
      counter->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoll(*counter);
}

RegisterRead follow_register(RegisterFollower& follower, RegisterCache& cache,
                             const tally_connector::TallyGateway& shared_gateway,
                             const std::optional<std::string>& counter, double now, double full_every,
                             const std::function<void()>& between_months) {
  // The gateway is shared with the bridge's threads: the follower's own
  // bound goes on a copy.
  tally_connector::TallyGateway gateway = shared_gateway;
  gateway.register_reply_limit = follower.reply_limit;
  const std::optional<long long> value = counter_value(counter);
  const bool follows = full_every > 0 && follower.held && value && follower.counter &&
                       follower.period == tally_connector::register_period(gateway) &&
                       *value >= *follower.counter && now >= follower.held->full_read_at &&
                       now - follower.held->full_read_at < full_every;
  if (!follows) return _full_read(follower, cache, gateway, counter, now, full_every, between_months);
  if (*value == *follower.counter) {
    // Nothing changed since: the held read stands as of now.
    RegisterRead same = *follower.held;
    same.counter = counter;
    same.read_at = now;
    return same;
  }
  tally_connector::VoucherRegisterRead part =
      tally_connector::read_vouchers_altered_after(gateway, follower.highest_alter_id);
  // A reply that stops short of the counter has missed changes it cannot
  // show (a restored company starts its AlterIDs again): read everything.
  if (part.parse_error || part.highest_alter_id < *value)
    return _full_read(follower, cache, gateway, counter, now, full_every, between_months);
  const long long highest = part.highest_alter_id;
  std::optional<RegisterRead> merged = _merged(*follower.held, std::move(part));
  if (!merged) return _full_read(follower, cache, gateway, counter, now, full_every, between_months);
  merged->counter = counter;
  merged->read_at = now;
  merged->highest_alter_id = highest;
  follower.held = merged;
  follower.counter = value;
  follower.highest_alter_id = highest;
  remember_read(cache, *merged);
  return *merged;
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
  if (max_age <= 0) {
    std::lock_guard one_read(cache._reading);
    return std::make_shared<const std::vector<Voucher>>(read_register(gateway).vouchers);
  }
  const std::optional<std::string> counter = read_counter(gateway);
  if (std::optional<RegisterRead> cached = cached_read(cache, counter, now, max_age)) return cached->vouchers;
  std::lock_guard one_read(cache._reading);
  if (std::optional<RegisterRead> cached = cached_read(cache, counter, now, max_age)) return cached->vouchers;
  tally_connector::VoucherRegisterRead read = read_register(gateway);
  RegisterRead fresh{std::make_shared<const std::vector<Voucher>>(std::move(read.vouchers)),
                     counter,
                     now,
                     std::move(read.unreadable),
                     read.highest_alter_id,
                     now,
                     read.largest_reply_bytes};
  remember_read(cache, fresh);
  return fresh.vouchers;
}

}  // namespace tally_agent
