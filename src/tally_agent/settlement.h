// Settles transmissions whose outcome is unknown where that is safe: the
// platform's transaction list shows whether it took the invoice. Found,
// the entry becomes the successful send it was; provably missing, the
// entry says so and the clerk may send it again. Never sent again from
// here. Runs on a thread of its own, so a slow list never holds up a new
// voucher.
#pragma once

#include "tally_agent/watcher.h"

#include <string>

namespace tally_agent {

// How often the list is asked at most, and how long after an interrupted
// transmission "not found" is believed.
inline constexpr double SETTLE_INTERVAL_SECONDS = 60;
inline constexpr double NOT_FOUND_AFTER_SECONDS = 600;
// How far the platform's clock may be behind ours.
inline constexpr double CLOCK_SKEW_SECONDS = 300;
// How long after its `at` a transmission may still have been stored: the
// validation and the transmission each wait up to 90 s.
inline constexpr double STORED_WITHIN_SECONDS = 600;

inline constexpr const char* CONFIRMED_NOTE = "confirmed in the platform's transaction list";

enum class Verdict { found, missing, undecided };

struct Lookup {
  Verdict verdict = Verdict::undecided;
  std::string transaction_id;  // found: the platform's transaction
};

// What one page of the transaction list says about an interrupted entry.
// Found: a transaction whose metadata names the entry's company (or
// `company` for entries that do not record it), type and number, created
// no earlier than the transmission less the clock skew, with a usable id.
// Missing: none such, while the page provably covers the transmission — it
// holds transactions from before it and from well after it, every time on
// it can be read, and NOT_FOUND_AFTER_SECONDS have passed. Else undecided.
Lookup judge(const ordered_json& entry, const std::string& company, const ordered_json& page, double now);

// Asks the transaction list (at most once per SETTLE_INTERVAL_SECONDS, only
// while there are interrupted entries and a key) and records what it
// settles in one save. Takes the lock itself, never across the call.
void settle_interrupted(Watcher& watcher);

// settle_interrupted every poll interval, for the life of the process.
[[noreturn]] void settlement_loop(Watcher& watcher);

// Before the clerk's explicit send of the interrupted entry under `key`:
// asks the list now. Found, the entry is recorded as sent.
Verdict look_before_sending_again(Watcher& watcher, const std::string& key);

}  // namespace tally_agent
