// The bridge's replies in the language a caller asks for: the sentences and
// result words a clerk reads, shown in it; codes, numbers, names and
// amounts stay as they are. In English a reply is left as it always was.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace tally_agent {

// /watch: the headline, the checklist, the key's words, the held rows'
// result and message, the recent entries' result and error, last_error.
void show_watch(nlohmann::ordered_json& watch, std::string_view language);

// /status: the key's words.
void show_status(nlohmann::ordered_json& status, std::string_view language);

// A history row (history_row) with its result words, what to do and a
// baseline's note (which stands where an invoice number would) in
// `language`.
nlohmann::ordered_json shown_history_row(nlohmann::ordered_json row, std::string_view language);

// /history: each row as shown_history_row, and the result list's words.
void show_history(nlohmann::ordered_json& reply, std::string_view language);

// A refusal's "error", when the reply has one.
void show_error(nlohmann::ordered_json& reply, std::string_view language);

}  // namespace tally_agent
