#include "tally_agent/held_list.h"

#include "support/json_text.h"
#include "support/text.h"
#include "tally_agent/send_pipeline.h"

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

bool _send_again(const ordered_json& entry) {
  return is_interrupted(entry);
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
    // Unknown outcome, or no answer yet: nothing to correct.
    if (status == 0 || status == 429 || _send_again(entry)) return "";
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

ordered_json held_vouchers(const AgentState& state) {
  ordered_json held = ordered_json::array();
  const ordered_json& document = state.document();
  auto seen = document.find("seen");
  if (seen == document.end() || !seen->is_object()) return held;
  for (const auto& [key, entry] : seen->items()) {
    if (!entry.is_object()) continue;
    const bool sent = support::is_set(support::json_member(entry, "ok"));
    std::string stage = support::json_text_member(entry, "stage");
    std::string message = support::json_text_member(entry, "error");
    if (sent) {
      // Sent, then cancelled or made optional in TallyPrime: only a credit
      // note undoes it.
      message = support::json_text_member(entry, "withdrawn");
      stage = message.empty() ? "" : "withdrawn";
    }
    if (stage.empty()) continue;
    const ordered_json* retry_at = support::json_member(entry, "retry_at");
    held.push_back({{"voucher", support::json_text_member(entry, "voucher")},
                    {"type", support::json_text_member(entry, "type")},
                    {"stage", stage},
                    {"message", message},
                    {"since", support::json_text_member(entry, "at")},
                    {"attempts", _number(entry, "attempts")},
                    {"retry", !sent && (stage == "dated" || (retry_at != nullptr && retry_at->is_number()))},
                    {"fix", sent ? "in TallyPrime" : fix_place(entry)},
                    {"send_again", !sent && _send_again(entry)}});
  }
  return held;
}

}  // namespace tally_agent
