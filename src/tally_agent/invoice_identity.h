// The platform knows an invoice by its number alone, and TallyPrime lets
// two vouchers carry one number (another voucher type, the numbering
// restarted with the year, manual numbering). These decide whether a
// voucher is the invoice already sent under its number, and word what the
// clerk is told when it is not.
#pragma once

#include "tally_agent/agent_state.h"
#include "tally_connector/records.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tally_agent {

using nlohmann::ordered_json;
using tally_connector::Voucher;

// The stage of a hold of a taken number, and of a sent voucher changed
// afterwards (whose entry carries the text in CHANGED_FIELD).
inline constexpr const char* NUMBER_USED_STAGE = "number used";
inline constexpr const char* CHANGED_STAGE = "changed";
// A sent voucher no longer in TallyPrime (deleted, renumbered, no sale any
// more), whose entry carries the text in GONE_FIELD.
inline constexpr const char* GONE_STAGE = "deleted";

// Whether the successful send stored under the voucher's key is this
// voucher: the same date, or no date on record (entries of versions that
// did not keep it).
bool is_same_voucher(const ordered_json& sent, const Voucher& voucher);

// The successful send that already used the voucher's invoice number, when
// that send was not this voucher; nullptr otherwise.
const ordered_json* number_taken(const AgentState& state, const Voucher& voucher);

// Why a voucher whose number was used by `sent` is held.
std::string number_used_text(const Voucher& voucher, const ordered_json& sent);

// Why the second of two vouchers of one type and number is held while
// neither was sent.
std::string twin_text(const Voucher& voucher);

// What a sent voucher that was edited in TallyPrime afterwards asks for.
std::string changed_after_sending_text(const Voucher& voucher, const ordered_json& sent);

// What a sent invoice whose voucher is no longer in TallyPrime asks for.
std::string gone_text(const std::string& number);

// The id of the hold of a voucher whose number is taken:
// "{type}|{number}|{date}".
std::string hold_id(const Voucher& voucher);

}  // namespace tally_agent
