// Settles interrupted transmissions by themselves where that is safe: the
// platform's transaction list shows whether it took the invoice. Found, the
// entry becomes the successful send it was; not found while the list
// reaches back past the transmission, the entry says so after a while. It
// is never sent again from here.
#pragma once

#include "tally_agent/watcher.h"

namespace tally_agent {

// How often the list is asked at most, and how long after an interrupted
// transmission "not found" is believed.
inline constexpr double SETTLE_INTERVAL_SECONDS = 60;
inline constexpr double NOT_FOUND_AFTER_SECONDS = 600;

inline constexpr const char* CONFIRMED_NOTE = "confirmed in the platform's transaction list";

// Asks the transaction list (at most once per SETTLE_INTERVAL_SECONDS, only
// while there are interrupted entries and a key) and settles what it can.
// On the watcher thread; takes the lock itself, never across the call.
void settle_interrupted(Watcher& watcher);

}  // namespace tally_agent
