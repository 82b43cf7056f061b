// The status page the bridge serves at "/" and "/dashboard", and the page it
// answers a stop with. Pure formatting: the bridge copies what the page shows
// under the state lock and calls these after releasing it.
#pragma once

#include "tally_agent/headline.h"
#include "tally_agent/history_query.h"
#include "tally_agent/history_words.h"
#include "tally_agent/page_words.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace tally_agent {

using nlohmann::ordered_json;

// Text safe in HTML content and in a double-quoted attribute: & < > " become
// entities, ampersand first (so an entity already in the value shows as
// typed). Null gives "", a number its decimal text, a bool "true"/"false",
// a text itself. Bytes that are not UTF-8 become U+FFFD.
std::string _esc(const ordered_json& value);
std::string _esc(std::string_view text);
inline std::string _esc(const std::string& text) {
  return _esc(std::string_view(text));
}
inline std::string _esc(const char* text) {
  return text ? _esc(std::string_view(text)) : std::string();
}

// Everything the page shows, as UTF-8 text.
struct DashboardData {
  // The page's language ("en" or "ar", agent_config::ui_language): its own
  // words, and right to left in Arabic.
  std::string language = "en";
  // Settings, fixed since start.
  std::string company;
  std::string tally_url;
  std::string platform;
  long long poll_seconds = 0;
  std::string send_prefix_label;  // the prefixes joined by ", "
  bool auto_send = false;
  std::optional<std::string> config_path;  // nullopt when no settings file was accepted
  bool api_key_set = false;                // false also when the key cannot be read
  std::string api_key_words;               // what the platform said of it (key_words); "" falls back
  std::string log_path;
  // The watcher's status and state, copied under its lock.
  std::optional<bool> company_loaded;            // nullopt until the first company check finishes
  bool tally_busy = false;                       // the watcher's register read is under way
  Headline headline{"Starting up", "starting"};  // what stops sending, if anything
  long long sent = 0;
  long long failed = 0;
  std::optional<std::string> last_poll;
  std::optional<std::string> last_error;
  std::deque<ordered_json> recent;            // newest first
  std::size_t tracked = 0;                    // entries in `seen`
  ordered_json held = ordered_json::array();  // the first held_vouchers of the state
  std::size_t held_total = 0;                 // all of them
  // The history section: the page asked for (filters in the page's own
  // query string), its rows and the next page's cursor, or why it cannot
  // be shown.
  HistoryQuery history_query;
  ordered_json history = ordered_json::array();  // history_row of each
  std::optional<long long> history_next;
  std::optional<std::string> history_error;
  ordered_json history_results = ordered_json::array();  // [{code, words}]
  // The clerk is looking through the history (the page has a query): the
  // page does not reload itself under the clerk's hands.
  bool history_browsing = false;
};

// Shown while TallyPrime exports the register to the watcher: it answers
// nothing else meanwhile, yet it is running.
inline constexpr const char* TALLY_BUSY_TEXT = "TallyPrime is busy (reading the voucher register)";

// The result of an activity entry, judged as the history judges a decision.
const HistoryResult& activity_result(const ordered_json& entry);

// The page's text (UTF-8), built afresh for every request.
std::string render_dashboard(const DashboardData& data);

// The whole reply body to a stop request. No refresh, so the browser stays
// on it while the agent ends. STOPPED_PAGE is the English one.
extern const std::string_view STOPPED_PAGE;
std::string_view stopped_page(std::string_view language);

}  // namespace tally_agent
