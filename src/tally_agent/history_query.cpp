#include "tally_agent/history_query.h"

#include "support/json_read.h"
#include "support/json_text.h"
#include "support/text.h"
#include "tally_agent/agent_words.h"
#include "tally_agent/clock.h"
#include "tally_agent/history_index.h"
#include "tally_agent/history_words.h"
#include "tally_agent/page_words.h"
#include "tally_agent/shown_replies.h"
#include "tally_agent/sqlite_database.h"

#include <sqlite3.h>

#include <chrono>
#include <map>

namespace tally_agent {

using nlohmann::ordered_json;

namespace {

// The end of the range of terms that begin with a text: the highest code
// point (U+10FFFF) sorts after every character in UTF-8's byte order.
constexpr const char* LAST_CHARACTER = "\xF4\x8F\xBF\xBF";

int _hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> _decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = _hex(text[i + 1]);
      const int low = _hex(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  if (!support::is_valid_utf8(out)) return std::nullopt;
  return out;
}

bool _is_day(const std::string& text) {
  unsigned year = 0, month = 0, day = 0;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return false;
  year = static_cast<unsigned>(std::stoi(text.substr(0, 4)));
  month = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
  day = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
  return std::chrono::year_month_day{std::chrono::year{static_cast<int>(year)}, std::chrono::month{month},
                                     std::chrono::day{day}}
      .ok();
}

std::optional<long long> _whole_number(const std::string& text) {
  if (text.empty() || text.size() > 15 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoll(text);
}

std::string _codes() {
  std::string codes;
  for (const HistoryResult& result : history_results())
    codes += (codes.empty() ? "" : ", ") + std::string(result.code);
  return codes;
}

std::string _member(const ordered_json& decision, const char* name) {
  const ordered_json* value = support::json_member(decision, name);
  if (value == nullptr || value->is_null()) return {};
  return value->is_string() ? value->get<std::string>() : support::json_as_text(*value);
}

bool _plain_number(const std::string& text) {
  std::size_t i = text.empty() || text[0] != '-' ? 0 : 1;
  const std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits) return false;
  if (i == text.size()) return true;
  if (text[i] != '.' || i + 1 == text.size()) return false;
  return text.find_first_not_of("0123456789", i + 1) == std::string::npos;
}

}  // namespace

ParsedHistoryQuery parse_history_query(const std::string& target) {
  ParsedHistoryQuery parsed;
  HistoryQuery query;
  const std::size_t mark = target.find('?');
  const std::string string = mark == std::string::npos ? std::string() : target.substr(mark + 1);
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start <= string.size() && !string.empty()) {
    std::size_t end = string.find('&', start);
    if (end == std::string::npos) end = string.size();
    const std::string pair = string.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) {
      if (end == string.size()) break;
      continue;
    }
    const std::size_t equals = pair.find('=');
    const std::optional<std::string> name = _decode(pair.substr(0, equals));
    const std::optional<std::string> value =
        _decode(equals == std::string::npos ? std::string() : pair.substr(equals + 1));
    if (!name || !value) {
      parsed.error = "the query is not properly encoded";
      return parsed;
    }
    if (!values.emplace(*name, *value).second) {
      parsed.error = "'" + *name + "' is given more than once";
      return parsed;
    }
    if (end == string.size()) break;
  }
  for (const auto& [name, value] : values) {
    if (name == "day") {
      if (!value.empty() && !_is_day(value)) {
        parsed.error = "day must be a date like 2026-03-01";
        return parsed;
      }
      query.day = value;
    } else if (name == "result") {
      if (!value.empty() && history_words(value).empty()) {
        parsed.error = "result must be one of: " + _codes();
        return parsed;
      }
      query.result = value;
    } else if (name == "q") {
      if (support::utf8_length(value) > HISTORY_SEARCH_CHARS) {
        parsed.error =
            "the search text is longer than " + std::to_string(HISTORY_SEARCH_CHARS) + " characters";
        return parsed;
      }
      query.search = search_form(value);
    } else if (name == "before") {
      const std::optional<long long> cursor = _whole_number(value);
      if (!value.empty() && !cursor) {
        parsed.error = "before must be the cursor of a page (a whole number)";
        return parsed;
      }
      query.before = cursor;
    } else if (name == "limit") {
      const std::optional<long long> limit = _whole_number(value);
      if (!limit || *limit < 1 || *limit > static_cast<long long>(HISTORY_PAGE_MAX)) {
        parsed.error = "limit must be a whole number from 1 to " + std::to_string(HISTORY_PAGE_MAX);
        return parsed;
      }
      query.limit = static_cast<std::size_t>(*limit);
    } else if (name == "lang") {
      if (value != "en" && value != "ar") {
        parsed.error = "lang must be en or ar";
        return parsed;
      }
      query.language = value;
    } else if (name == "format") {
      if (value != "json" && value != "csv") {
        parsed.error = "format must be json or csv";
        return parsed;
      }
      query.csv = value == "csv";
    } else {
      parsed.error = "unknown parameter '" + name + "' (day, result, q, before, limit, format, lang)";
      return parsed;
    }
  }
  parsed.query = std::move(query);
  return parsed;
}

std::string history_query_string(const HistoryQuery& query, bool with_cursor) {
  std::string out;
  auto add = [&](const char* name, const std::string& value) {
    if (value.empty()) return;
    out += (out.empty() ? "" : "&") + std::string(name) + "=" + support::percent_encode_query_value(value);
  };
  add("day", query.day);
  add("result", query.result);
  add("q", query.search);
  if (with_cursor && query.before) add("before", std::to_string(*query.before));
  if (query.limit != HISTORY_PAGE_ROWS) add("limit", std::to_string(query.limit));
  add("lang", query.language);
  return out;
}

HistoryPage read_history(const std::filesystem::path& database, const HistoryQuery& query) {
  SqliteDatabase db(database, SqliteDatabase::Mode::read_only);
  // With a search, the matching terms lead (a range of one index); else
  // the day's or the result's index, or the positions from the newest.
  std::string sql = query.search.empty()
                        ? "SELECT h.position, h.decision FROM history h WHERE 1"
                        : "SELECT h.position, h.decision FROM (SELECT DISTINCT position FROM history_terms "
                          "WHERE term >= ?1 AND term < ?2) t CROSS JOIN history h ON h.position = t.position "
                          "WHERE 1";
  if (!query.day.empty()) sql += " AND h.day = ?3";
  if (!query.result.empty()) sql += " AND h.result = ?4";
  if (query.before) sql += " AND h.position < ?5";
  sql += " ORDER BY h.position DESC LIMIT ?6";
  SqliteStatement rows = db.prepare(sql);
  if (!query.search.empty()) rows.bind(1, query.search).bind(2, query.search + LAST_CHARACTER);
  if (!query.day.empty()) rows.bind(3, query.day);
  if (!query.result.empty()) rows.bind(4, query.result);
  if (query.before) rows.bind(5, *query.before);
  rows.bind(6, static_cast<long long>(query.limit) + 1);
  HistoryPage page;
  long long last = 0;
  while (rows.step()) {
    if (page.rows.size() == query.limit) {
      page.next = last;
      break;
    }
    last = rows.integer(0);
    std::optional<ordered_json> decision = support::try_read_json_file_text(rows.text(1));
    page.rows.push_back(
        history_row(last, decision && decision->is_object() ? *decision : ordered_json::object()));
  }
  return page;
}

ordered_json history_row(long long position, const ordered_json& decision) {
  const std::string at = _member(decision, "at");
  const std::optional<double> seconds = utc_seconds(at);
  const HistoryResult& result = history_result(decision);
  return {{"position", position},
          {"at", at},
          {"time", seconds ? local_sortable(*seconds) : at},
          {"number", _member(decision, "voucher")},
          {"type", _member(decision, "type")},
          {"customer", _member(decision, "customer")},
          {"amount", _member(decision, "amount")},
          {"vat", _member(decision, "vat")},
          {"result", result.code},
          {"words", result.words},
          {"transaction_id", _member(decision, "transaction_id")},
          {"todo", history_todo(decision)}};
}

std::string csv_cell(const std::string& value) {
  std::string text = support::decode_utf8_lossy(value);
  // A spreadsheet runs a cell that begins like a formula; a figure of ours
  // ("-40.000") is a number and stays one.
  if (!text.empty() && std::string("=+-@\t\r").find(text[0]) != std::string::npos && !_plain_number(text))
    text = "'" + text;
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string history_csv(const ordered_json& rows, bool cut, std::string_view language) {
  static const char* MEMBERS[] = {"time", "number", "type",           "customer", "amount",
                                  "vat",  "words",  "transaction_id", "todo"};
  const PageWords& words = page_words(language);
  std::string csv = "\xEF\xBB\xBF";
  for (std::size_t i = 0; i < std::size(words.history_heads); ++i)
    csv += (i ? "," : "") + csv_cell(words.history_heads[i]);
  csv += "\r\n";
  for (const ordered_json& stored : rows) {
    const ordered_json row = shown_history_row(stored, language);
    for (std::size_t i = 0; i < std::size(MEMBERS); ++i)
      csv += (i ? "," : "") + csv_cell(support::json_text_member(row, MEMBERS[i]));
    csv += "\r\n";
  }
  if (cut)
    csv += csv_cell(shown_words("Only the newest " + std::to_string(HISTORY_EXPORT_ROWS) +
                                    " rows are here - choose a day to export the others",
                                language)) +
           "\r\n";
  return csv;
}

}  // namespace tally_agent
