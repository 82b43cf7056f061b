#include "tally_agent/history_section.h"

#include "support/json_text.h"
#include "tally_agent/agent_words.h"
#include "tally_agent/shown_replies.h"

namespace tally_agent {

namespace {

std::string _cell(const ordered_json& row, const char* name, const char* css = nullptr) {
  std::string cell = css ? "<td class=\"" + std::string(css) + "\">" : "<td>";
  // Arabic names read right to left, in an English table too.
  cell += "<bdi>" + _esc(support::json_text_member(row, name)) + "</bdi></td>";
  return cell;
}

std::string _rows(const DashboardData& d, const PageWords& w) {
  if (!d.history.is_array() || d.history.empty())
    return std::string("<tr><td colspan=\"9\">") + w.no_decisions + "</td></tr>\n";
  std::string out;
  for (const ordered_json& stored : d.history) {
    const ordered_json row = shown_history_row(stored, w.lang);
    out += "<tr>" + _cell(row, "time", "when") + _cell(row, "number") + _cell(row, "type") +
           _cell(row, "customer", "name") + _cell(row, "amount", "figure") + _cell(row, "vat", "figure") +
           "<td class=\"result r-" + _esc(support::json_text_member(row, "result")) + "\">" +
           _esc(support::json_text_member(row, "words")) + "</td>" + _cell(row, "transaction_id", "id") +
           _cell(row, "todo") + "</tr>\n";
  }
  return out;
}

std::string _result_options(const DashboardData& d, const PageWords& w) {
  std::string out = std::string("<option value=\"\">") + w.all_results + "</option>";
  for (const ordered_json& result : d.history_results) {
    const std::string code = support::json_text_member(result, "code");
    out += "<option value=\"" + _esc(code) + "\"" + (code == d.history_query.result ? " selected" : "") +
           ">" + _esc(result_words(code, w.lang)) + "</option>";
  }
  return out;
}

std::string _link(const HistoryQuery& query, bool with_cursor, const char* path) {
  const std::string string = history_query_string(query, with_cursor);
  // "/?" keeps the page out of its automatic reload while the clerk browses.
  return std::string(path) + "?" + string;
}

}  // namespace

std::string render_history_section(const DashboardData& d) {
  const HistoryQuery& query = d.history_query;
  const PageWords& w = page_words(d.language);
  const std::string day = w.day, result = w.result, search = w.search;
  std::string out =
      std::string("<div class=\"card history-card\" id=\"history\">\n<h2>") + w.history_title + "</h2>\n";
  out += "<form method=\"get\" action=\"/#history\" class=\"filters\">\n";
  out += "<label>" + day + " <input type=\"date\" name=\"day\" value=\"" + _esc(query.day) + "\"></label>\n";
  out += "<label>" + result + " <select name=\"result\">" + _result_options(d, w) + "</select></label>\n";
  out += "<label>" + search + " <input type=\"search\" name=\"q\" value=\"" + _esc(query.search) +
         "\" placeholder=\"" + w.search_hint + "\"></label>\n";
  out += std::string("<button type=\"submit\" class=\"plain\">") + w.show + "</button>\n";
  HistoryQuery everything = query;
  everything.before.reset();
  // The export in the page's language, whatever the browser's.
  everything.language = w.lang;
  out += "<a class=\"plain-link\" href=\"" + _esc(_link(everything, false, "/history.csv")) + "\" download>" +
         w.download_csv + "</a>\n";
  out += std::string("<button type=\"button\" class=\"plain\" onclick=\"window.print()\">") + w.print +
         "</button>\n";
  out += "</form>\n";
  if (d.history_error) out += "<p class=\"warn\">" + _esc(shown_words(*d.history_error, w.lang)) + "</p>\n";
  if (d.history_browsing) out += std::string("<p class=\"hint\">") + w.browsing_hint + "</p>\n";
  out += "<table class=\"history\">\n<tr>";
  for (const char* heading : w.history_heads) out += "<th>" + _esc(heading) + "</th>";
  out += "</tr>\n" + _rows(d, w) + "</table>\n";
  out += "<p class=\"pages\">";
  if (query.before)
    out += "<a href=\"" + _esc(_link(everything, false, "/")) + "#history\">" + w.newest + "</a> ";
  if (d.history_next) {
    HistoryQuery older = query;
    older.before = d.history_next;
    out += "<a href=\"" + _esc(_link(older, true, "/")) + "#history\">" + w.older + "</a>";
  }
  out += "</p>\n</div>\n";
  return out;
}

constexpr std::string_view HISTORY_STYLE = R"(
.filters{display:flex;flex-wrap:wrap;gap:8px 12px;align-items:center;margin-bottom:10px}
.filters label{color:#6b7280;font-size:13px}
.filters input,.filters select{font:inherit;padding:3px 6px;border:1px solid #cbd5e1;border-radius:5px}
.filters select{max-width:16em}
button.plain{background:#10588c;padding:5px 12px}
button.plain:hover{background:#0b3f66}
a.plain-link{color:#10588c}
.history-card{box-sizing:border-box;width:min(1180px,calc(100vw - 40px));position:relative;left:50%;transform:translateX(-50%)}
html[dir=rtl] .history-card{left:auto;right:50%;transform:translateX(50%)}
.history{font-size:13px}
.history th{width:auto;white-space:nowrap;border-bottom:1px solid #e2e8ee}
.history td{border-bottom:1px solid #f1f5f9;word-break:normal;overflow-wrap:normal}
.history td:last-child{overflow-wrap:break-word;min-width:16em}
.history td.when,.history td.figure,.history td.id{white-space:nowrap}
.history td.figure{text-align:right;font-variant-numeric:tabular-nums;direction:ltr}
.history td.name{text-align:start}
.history td.result{font-weight:600;color:#b45309}
.history td.r-sent{color:#0a7d32}
.history td.r-recorded{color:#6b7280;font-weight:400}
.history td.id{font-family:Consolas,monospace;font-size:12px}
@media print{
  header,.card:not(#history),.filters,.pages,.hint,.warn{display:none}
  body{background:#fff}
  main{max-width:none;margin:0;padding:0}
  .card{border:0;padding:0}
  .history-card,html[dir=rtl] .history-card{width:auto;left:0;right:0;transform:none}
  .history td.when{white-space:normal}
}
)";

}  // namespace tally_agent
