// The vouchers the state holds back now, as the window and the page list
// them under "Needs your attention". Read from the state, so the list is the
// same after a restart, and one voucher is one row however often it was
// tried.
#pragma once

#include "tally_agent/agent_state.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tally_agent {

// One object per held voucher, in the state's order: `voucher`, `type`,
// `stage`, `message`, `since` (the time of the entry), `attempts`, `retry`
// (true: the connector tries again by itself; false: it waits for the
// clerk), `fix` (where to correct it: "Customers", "Item VAT", "Settings",
// "in TallyPrime", several joined by ", ", or "" when there is nothing to
// correct) and `send_again` (the outcome of its transmission is unknown:
// only the clerk can tell whether to send it again).
nlohmann::ordered_json held_vouchers(const AgentState& state);

// Where the clerk corrects what an entry says.
std::string fix_place(const nlohmann::ordered_json& entry);

}  // namespace tally_agent
