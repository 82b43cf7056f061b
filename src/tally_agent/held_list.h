// The vouchers the state holds back now, as the window and the page list
// them under "Needs your attention". Read from the state, so the list is the
// same after a restart, and one voucher is one row however often it was
// tried.
#pragma once

#include "tally_agent/agent_state.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace tally_agent {

// The member of a stored failure that keeps when the voucher was first held.
inline constexpr const char* HELD_SINCE_FIELD = "held_since";

// What the clerk can do about a held row from the window or the page.
inline constexpr const char* ACTION_SEND = "send";              // detected while sending was off
inline constexpr const char* ACTION_SEND_AGAIN = "send_again";  // provably not on the platform
inline constexpr const char* ACTION_DISMISS = "dismiss";        // a notice the clerk has dealt with

// One object per held voucher, in the state's order, then the vouchers
// held for a taken number: `id` (what /dismiss names), `voucher`, `type`,
// `stage`, `result` (the plain words of history_words), `message`, `since`
// (when it was first held), `attempts`, `retry`
// (true: the connector tries again by itself; false: it waits for the
// clerk), `fix` (where to correct it: "Customers", "Item VAT", "Settings",
// "in TallyPrime", several joined by ", ", or "" when there is nothing to
// correct), `action` (one of the above, or "") and `send_again` (true for
// ACTION_SEND_AGAIN, for callers that know only that).
nlohmann::ordered_json held_vouchers(const AgentState& state);

// The most rows /watch, the page and the window are given: a state of years
// may hold tens of thousands, which no clerk reads row by row.
inline constexpr std::size_t HELD_ROWS_SHOWN = 200;

struct HeldList {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();  // the first `limit` of held_vouchers
  std::size_t total = 0;                                          // all of them
};
HeldList held_vouchers(const AgentState& state, std::size_t limit);

// Ends a notice the clerk has dealt with: a hold for a taken number, or the
// change of a sent voucher. Whether the row named by `id` was one.
bool dismiss_held(AgentState& state, const std::string& id);

// Where the clerk corrects what an entry says.
std::string fix_place(const nlohmann::ordered_json& entry);

}  // namespace tally_agent
