// Every read of TallyPrime's voucher register in the agent goes through
// here, the watcher's and the bridge's alike, and so does the cache that
// spares TallyPrime an export when its change counter says nothing changed.
#pragma once

#include "tally_connector/records.h"
#include "tally_connector/tally_gateway.h"

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tally_agent {

// A register reply that is not well-formed: an unreadable register, never
// an empty one. what() is "parse failed: {error}".
struct RegisterUnreadable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The vouchers with inventory lines, in register order, and those whose
// figures cannot be read. Throws RegisterUnreadable, and passes gateway
// failures on (TallyLineError among them).
tally_connector::VoucherRegisterRead read_register(const tally_connector::TallyGateway& gateway);

// The company's change counter of the moment; nullopt when it cannot be
// read (no answer, an error status) or holds no value. Either way the
// caller reads the register in full.
std::optional<std::string> read_counter(const tally_connector::TallyGateway& gateway);

// One register read that succeeded.
struct RegisterRead {
  std::shared_ptr<const std::vector<tally_connector::Voucher>> vouchers;
  // The counter asked just before the read: the read holds at least every
  // change up to it. A change made in between moves the counter again, so
  // it is read once more, never missed.
  std::optional<std::string> counter;
  double read_at = 0;  // seconds since 1970, the clock of the reader
  std::vector<tally_connector::UnreadableVoucher> unreadable;
};

// The last read that succeeded under a counter, shared by the watcher and
// the bridge. Its lock guards only the copy in and out, never a call to
// TallyPrime.
struct RegisterCache {
  mutable std::mutex _lock;
  std::optional<RegisterRead> _last;  // guarded by _lock
};

// The cached read when it was made under `counter` (which must be set) and
// is younger than `max_age` seconds at `now`; nullopt otherwise.
std::optional<RegisterRead> cached_read(const RegisterCache& cache, const std::optional<std::string>& counter,
                                        double now, double max_age);

// Keeps a read that succeeded under a counter; one without a counter can
// never be matched and is not kept.
void remember_read(RegisterCache& cache, const RegisterRead& read);

// The register for showing (the bridge's status and list): with
// `max_age` > 0 the counter is asked and the cached read reused while the
// counter is unchanged and the read younger than `max_age` seconds; else it
// is read afresh and, when it could be read, remembered. With `max_age` 0
// or less the counter is not used at all. An unreadable register throws
// RegisterUnreadable, like any failed read, and is not remembered.
std::shared_ptr<const std::vector<tally_connector::Voucher>> shown_register(
    RegisterCache& cache, const tally_connector::TallyGateway& gateway, double now, double max_age);

}  // namespace tally_agent
