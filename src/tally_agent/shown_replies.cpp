#include "tally_agent/shown_replies.h"

#include "support/json_text.h"
#include "tally_agent/agent_words.h"
#include "tally_agent/page_words.h"

namespace tally_agent {

using nlohmann::ordered_json;

namespace {

// The member `name` of `object`, shown in `language` when it is a text.
void _show(ordered_json& object, const char* name, std::string_view language) {
  if (!object.is_object()) return;
  auto member = object.find(name);
  if (member != object.end() && member->is_string())
    *member = shown_words(member->get_ref<const std::string&>(), language);
}

void _show_result(ordered_json& object, const char* name, std::string_view language) {
  if (!object.is_object()) return;
  auto member = object.find(name);
  if (member != object.end() && member->is_string())
    *member = shown_result(member->get_ref<const std::string&>(), language);
}

template <typename Each>
void _each(ordered_json& reply, const char* list, Each each) {
  if (!reply.is_object()) return;
  auto member = reply.find(list);
  if (member == reply.end() || !member->is_array()) return;
  for (ordered_json& element : *member) each(element);
}

}  // namespace

void show_watch(ordered_json& watch, std::string_view language) {
  if (language != "ar" || !watch.is_object()) return;
  if (auto headline = watch.find("headline"); headline != watch.end()) _show(*headline, "text", language);
  _each(watch, "checklist", [&](ordered_json& item) { _show(item, "item", language); });
  show_status(watch, language);
  _each(watch, "held", [&](ordered_json& row) {
    _show_result(row, "result", language);
    _show(row, "message", language);
  });
  _each(watch, "recent", [&](ordered_json& entry) {
    _show_result(entry, "result", language);
    _show(entry, "error", language);
    // A baseline's note stands where an invoice number would.
    if (support::json_text_member(entry, "stage") == "baseline") _show(entry, "voucher", language);
  });
  _show(watch, "last_error", language);
}

void show_status(ordered_json& status, std::string_view language) {
  if (language != "ar" || !status.is_object()) return;
  if (auto key = status.find("api_key"); key != status.end()) _show(*key, "words", language);
}

ordered_json shown_history_row(ordered_json row, std::string_view language) {
  if (language != "ar" || !row.is_object()) return row;
  const std::string result = support::json_text_member(row, "result");
  if (const std::string words = result_words(result, language); !words.empty()) row["words"] = words;
  _show(row, "todo", language);
  if (result == "recorded") _show(row, "number", language);
  return row;
}

void show_history(ordered_json& reply, std::string_view language) {
  if (language != "ar") return;
  _each(reply, "rows", [&](ordered_json& row) { row = shown_history_row(std::move(row), language); });
  _each(reply, "results", [&](ordered_json& result) {
    if (!result.is_object()) return;
    const std::string words = result_words(support::json_text_member(result, "code"), language);
    if (!words.empty()) result["words"] = words;
  });
}

void show_error(ordered_json& reply, std::string_view language) {
  if (language == "ar") _show(reply, "error", language);
}

}  // namespace tally_agent
