#include "tally_agent/held_list.h"

#include "support/json_text.h"
#include "support/text.h"
#include "tally_agent/history_words.h"
#include "tally_agent/invoice_identity.h"
#include "tally_agent/send_pipeline.h"
#include "tally_connector/transmission.h"

#include <optional>
#include <string_view>

#include <vector>

namespace tally_agent {

using nlohmann::ordered_json;

namespace {

long long _number(const ordered_json& entry, const char* name) {
  const ordered_json* value = support::json_member(entry, name);
  return value && value->is_number_integer() ? value->get<long long>() : 0;
}

// The place for one problem of a pre-check or a read.
const char* _problem_place(const std::string& problem) {
  if (support::contains(problem, "Item VAT") || support::contains(problem, "items.json")) return "Item VAT";
  if (support::contains(problem, "parties.json") || support::contains(problem, "Customers"))
    return "Customers";
  if (problem == NO_KEY_PROBLEM || support::contains(problem, "settings")) return "Settings";
  return "in TallyPrime";
}

std::vector<std::string> _problems(const std::string& error) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = error.find("; ", start)) != std::string::npos; start = at + 2)
    parts.push_back(error.substr(start, at - start));
  parts.push_back(error.substr(start));
  return parts;
}

constexpr const char* SEEN_ROW = "seen:";
constexpr const char* HOLD_ROW = "hold:";

// The plain words of a row: those of its entry, judged as the row shows it
// (a sent voucher's row is about what became of it since).
std::string _result_words(const ordered_json& entry, const std::string& stage) {
  if (support::json_text_member(entry, "stage") == stage) return history_result(entry).words;
  ordered_json judged = entry.is_object() ? entry : ordered_json::object();
  judged["stage"] = stage;
  judged["ok"] = false;
  return history_result(judged).words;
}

ordered_json _row(const std::string& id, const ordered_json& entry, const std::string& stage,
                  const std::string& message, bool retry, const std::string& fix, const std::string& action) {
  return {{"id", id},
          {"voucher", support::json_text_member(entry, "voucher")},
          {"type", support::json_text_member(entry, "type")},
          {"stage", stage},
          {"result", _result_words(entry, stage)},
          {"message", message},
          {"since", support::json_text_member(entry, HELD_SINCE_FIELD).empty()
                        ? support::json_text_member(entry, "at")
                        : support::json_text_member(entry, HELD_SINCE_FIELD)},
          {"attempts", _number(entry, "attempts")},
          {"retry", retry},
          {"fix", fix},
          {"action", action},
          {"send_again", action == ACTION_SEND_AGAIN}};
}

// The row of a sent voucher that TallyPrime no longer shows as sent:
// cancelled or made optional (only a credit note undoes it), or changed.
std::optional<ordered_json> _sent_row(const std::string& id, const ordered_json& entry) {
  if (std::string withdrawn = support::json_text_member(entry, WITHDRAWN_FIELD); !withdrawn.empty())
    return _row(id, entry, "withdrawn", withdrawn, false, "in TallyPrime", "");
  if (std::string changed = support::json_text_member(entry, CHANGED_FIELD); !changed.empty())
    return _row(id, entry, CHANGED_STAGE, changed, false, "in TallyPrime", ACTION_DISMISS);
  if (std::string gone = support::json_text_member(entry, GONE_FIELD); !gone.empty())
    return _row(id, entry, GONE_STAGE, gone, false, "in TallyPrime", ACTION_DISMISS);
  return std::nullopt;
}

std::optional<ordered_json> _seen_row(const std::string& key, const ordered_json& entry) {
  const std::string id = SEEN_ROW + key;
  if (support::is_set(support::json_member(entry, "ok"))) return _sent_row(id, entry);
  const std::string stage = support::json_text_member(entry, "stage");
  if (stage.empty()) return std::nullopt;
  const std::string message = support::json_text_member(entry, "error");
  if (support::is_set(support::json_member(entry, "detected_only")))
    return _row(id, entry, stage, message, false, "", ACTION_SEND);
  const ordered_json* retry_at = support::json_member(entry, "retry_at");
  const bool retry = stage == "dated" || (retry_at != nullptr && retry_at->is_number());
  const std::string action = shown_missing(entry) ? ACTION_SEND_AGAIN : "";
  return _row(id, entry, stage, message, retry, fix_place(entry), action);
}

}  // namespace

std::string fix_place(const ordered_json& entry) {
  const std::string stage = support::json_text_member(entry, "stage");
  const std::string error = support::json_text_member(entry, "error");
  std::vector<std::string> places;
  auto add = [&](const std::string& place) {
    for (const std::string& known : places)
      if (known == place) return;
    places.push_back(place);
  };
  if (stage == "dated") return "";  // it goes out on its date by itself
  if (stage == "send") {
    const long long status = _number(entry, "http_status");
    if (status == 401 || status == 403) return "Settings";
    // Unknown outcome, or to be tried later: nothing to correct.
    if (is_interrupted(entry) ||
        tally_connector::transmission_meaning(status, true) != tally_connector::Transmission::refused)
      return "";
    return "in TallyPrime";
  }
  if (stage == "validate") {
    // The platform names the field; addresses and identifiers come from Customers.
    for (const char* word : {"address", "street", "city", "postal", "country", "identifier", "seller"})
      if (support::contains(support::to_lower_ascii(error), word)) return "Customers";
    return "in TallyPrime";
  }
  for (const std::string& problem : _problems(error)) add(_problem_place(problem));
  std::string joined;
  for (const std::string& place : places) joined += (joined.empty() ? "" : ", ") + place;
  return joined.empty() ? "in TallyPrime" : joined;
}

HeldList held_vouchers(const AgentState& state, std::size_t limit) {
  HeldList held;
  auto add = [&](ordered_json row) {
    if (held.total++ < limit) held.rows.push_back(std::move(row));
  };
  for (const std::string& key : state.listed_keys())
    if (std::optional<ordered_json> row = _seen_row(key, *state.find(key))) add(std::move(*row));
  for (const auto& [id, hold] : state.holds().items()) {
    if (!hold.is_object() || support::is_set(support::json_member(hold, "dismissed"))) continue;
    add(_row(HOLD_ROW + id, hold, support::json_text_member(hold, "stage"),
             support::json_text_member(hold, "error"), false, "in TallyPrime", ACTION_DISMISS));
  }
  return held;
}

ordered_json held_vouchers(const AgentState& state) {
  return held_vouchers(state, static_cast<std::size_t>(-1)).rows;
}

bool dismiss_held(AgentState& state, const std::string& id) {
  if (support::starts_with(id, HOLD_ROW)) {
    const std::string hold_id = id.substr(std::string_view(HOLD_ROW).size());
    const ordered_json* hold = state.find_hold(hold_id);
    if (hold == nullptr || support::is_set(support::json_member(*hold, "dismissed"))) return false;
    ordered_json dismissed = *hold;
    dismissed["dismissed"] = true;
    state.store_hold(hold_id, std::move(dismissed));
    return true;
  }
  if (!support::starts_with(id, SEEN_ROW)) return false;
  const std::string key = id.substr(std::string_view(SEEN_ROW).size());
  const ordered_json* entry = state.find(key);
  if (entry == nullptr || !entry->is_object()) return false;
  ordered_json dismissed = *entry;
  // Its duplicate_number_warned stays, so the same change is not told again.
  if (dismissed.erase(CHANGED_FIELD) == 0) {
    if (dismissed.erase(GONE_FIELD) == 0) return false;
    dismissed[GONE_DISMISSED] = true;
  }
  state.store(key, std::move(dismissed));
  return true;
}

}  // namespace tally_agent
