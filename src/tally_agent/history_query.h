// Reading the history a page at a time, as GET /history, its CSV export
// and the status page ask for it: newest first, filtered by the clerk's
// day, the result and the beginning of an invoice number or a customer's
// name, each through an index.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tally_agent {

inline constexpr std::size_t HISTORY_PAGE_ROWS = 50;
inline constexpr std::size_t HISTORY_PAGE_MAX = 200;
// The most rows one CSV export holds; a bigger export asks for a day.
inline constexpr std::size_t HISTORY_EXPORT_ROWS = 10000;
inline constexpr std::size_t HISTORY_SEARCH_CHARS = 100;

struct HistoryQuery {
  std::string day;                  // "2026-03-01", or "" for every day
  std::string result;               // a result code, or "" for every result
  std::string search;               // in search_form, or ""
  std::optional<long long> before;  // the cursor: rows older than this one
  std::size_t limit = HISTORY_PAGE_ROWS;
  bool csv = false;  // format=csv
  // lang: the language of the words and the export ("en" or "ar"); ""
  // leaves it to the caller's Accept-Language.
  std::string language;
};

struct ParsedHistoryQuery {
  std::optional<HistoryQuery> query;
  std::string error;  // what is wrong with the parameters, for a 400
};

// The query string of a request target ("/history?day=...&q=..."). Names:
// day, result, q, before, limit, format (json or csv), lang (en or ar); an unknown or
// repeated name, a malformed value or a limit outside 1-HISTORY_PAGE_MAX
// is an error saying which.
ParsedHistoryQuery parse_history_query(const std::string& target);

// The query string that asks for `query` again (its cursor and limit
// included when set), "day=...&result=..." without a leading "?".
std::string history_query_string(const HistoryQuery& query, bool with_cursor);

struct HistoryPage {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();  // history_row of each, newest first
  std::optional<long long> next;  // the cursor of the next page; nullopt on the last
};

// One page of the state database's history at `database`, read through a
// connection of its own (the watcher keeps writing meanwhile). Throws
// SqliteError when it cannot be read.
HistoryPage read_history(const std::filesystem::path& database, const HistoryQuery& query);

// A decision as the history shows it: position, at (UTC), time (local),
// number, type, customer, amount, vat, result, words, transaction_id, todo.
// Members a decision of an earlier version lacks are "".
nlohmann::ordered_json history_row(long long position, const nlohmann::ordered_json& decision);

// The rows as CSV in `language` (headings, result words and what to do):
// UTF-8 with a byte order mark (so a spreadsheet reads
// Arabic names), a heading line, CRLF line ends, quoted where a cell needs
// it, and a cell that a spreadsheet would take for a formula made text.
// `cut`: a last line says only the newest rows are there.
std::string history_csv(const nlohmann::ordered_json& rows, bool cut, std::string_view language = "en");

// The text a CSV cell holds for `value`, quoted and guarded as history_csv
// writes it.
std::string csv_cell(const std::string& value);

}  // namespace tally_agent
