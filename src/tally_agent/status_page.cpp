#include "tally_agent/status_page.h"

#include "support/json_text.h"
#include "support/text.h"
#include "tally_agent/agent_words.h"
#include "tally_agent/clock.h"
#include "tally_agent/held_list.h"
#include "tally_agent/history_section.h"
#include "tally_agent/history_words.h"

#include <algorithm>

namespace tally_agent {

namespace {

constexpr std::size_t ACTIVITY_ROWS = 10;

// The value as the page writes it, before escaping.
std::string _text(const ordered_json& value) {
  if (value.is_null() || value.is_binary()) return {};
  if (value.is_string()) return value.get_ref<const std::string&>();
  return support::json_compact_ascii(value);
}

std::string _member_text(const ordered_json& entry, const char* name) {
  const ordered_json* value = support::json_member(entry, name);
  return value ? _text(*value) : std::string();
}

const char* _banner_colour(const Headline& headline) {
  if (headline.level == "ok") return "#0a7d32";
  if (headline.level == "starting") return "#4b5563";
  return "#b45309";
}

// Text from the agent or TallyPrime on a right-to-left page, isolated so
// that an English reason or an invoice number keeps its own direction.
std::string _isolated(const std::string& escaped, const PageWords& w) {
  return std::string_view(w.dir) == "rtl" ? "<bdi>" + escaped + "</bdi>" : escaped;
}

// A result's words in the page's language.
std::string _result_words(const HistoryResult& result, const PageWords& w) {
  return result_words(result.code, w.lang);
}

// What the agent says, in the page's language.
std::string _said(const std::string& message, const PageWords& w) {
  return shown_words(support::decode_utf8_lossy(message), w.lang);
}

void _row(std::string& out, std::string_view header, std::string_view value, const PageWords& w) {
  out += "<tr><th>" + _esc(header) + "</th><td>" + _isolated(_esc(value), w) + "</td></tr>\n";
}

std::string _state_rows(const DashboardData& d, const PageWords& w) {
  const bool has_config = d.config_path && !d.config_path->empty();
  const bool polled = d.last_poll && !d.last_poll->empty();
  std::string out;
  _row(out, w.company, d.company, w);
  _row(out, w.gateway, d.tally_url, w);
  _row(out, w.platform, d.platform, w);
  _row(out, w.api_key,
       !d.api_key_words.empty() ? _said(d.api_key_words, w)
       : d.api_key_set          ? w.key_stored
                                : w.key_not_set,
       w);
  _row(out, w.checks_every, with_value(w.seconds, std::to_string(d.poll_seconds)), w);
  _row(out, w.prefixes_sent, d.send_prefix_label, w);
  _row(out, w.send_automatically, d.auto_send ? w.yes : w.no, w);
  _row(out, w.sent_this_session, std::to_string(d.sent), w);
  const std::size_t shown = d.held.is_array() ? d.held.size() : 0;
  _row(out, w.held_back, std::to_string(std::max(d.held_total, shown)), w);
  _row(out, w.tracked, std::to_string(d.tracked), w);
  _row(out, w.last_checked, polled ? local_readable(*d.last_poll, w.months) : w.not_yet, w);
  _row(out, w.settings_file, has_config ? *d.config_path : w.environment_defaults, w);
  return out;
}

std::string _activity_rows(const std::deque<ordered_json>& recent, const PageWords& w) {
  if (recent.empty()) return std::string("<tr><td colspan=\"3\">") + w.nothing_yet + "</td></tr>\n";
  std::string out;
  std::size_t shown = 0;
  for (const ordered_json& entry : recent) {
    if (shown++ == ACTIVITY_ROWS) break;
    const std::string result = _result_words(activity_result(entry), w);
    // Whole: the clerk reads all of what went wrong, wrapped in its cell.
    const std::string detail = _said(_member_text(entry, "error"), w);
    // Each cell in its text's own direction: an Arabic reason in an English
    // page, an invoice number in an Arabic one.
    // A baseline's note stands where an invoice number would.
    std::string voucher = _member_text(entry, "voucher");
    if (_member_text(entry, "stage") == "baseline") voucher = _said(voucher, w);
    out += "<tr><td>" + _isolated(_esc(voucher), w) + "</td><td>" + _esc(result) + "</td><td dir=\"auto\">" +
           _esc(detail) + "</td></tr>\n";
  }
  return out;
}

std::string _where(const std::string& fix, const PageWords& w) {
  if (fix.empty()) return w.nothing_to_correct;
  if (fix == "in TallyPrime") return w.in_tally;
  // The agent names the window's tabs in English: their names stay.
  return with_value(w.tab, fix);
}

// The button of a held row's action: sending goes by the voucher's
// number, a dismissal by the row's id.
std::string _action_button(const ordered_json& entry, const PageWords& w) {
  const std::string action = _member_text(entry, "action");
  std::string button;
  if (action == ACTION_SEND_AGAIN)
    button = "class=\"send\" data-again=\"1\" data-number=\"" + _esc(_member_text(entry, "voucher")) + "\">" +
             w.send_again;
  else if (action == ACTION_SEND)
    button = "class=\"send\" data-number=\"" + _esc(_member_text(entry, "voucher")) + "\">" + w.send;
  else if (action == ACTION_DISMISS)
    button = "class=\"dismiss\" data-id=\"" + _esc(_member_text(entry, "id")) + "\">" + w.dismiss;
  return button.empty() ? "" : "<br><button type=\"button\" " + button + "</button>";
}

std::string _held_rows(const ordered_json& held, const PageWords& w) {
  if (!held.is_array() || held.empty())
    return std::string("<tr><td colspan=\"4\">") + w.nothing_held + "</td></tr>\n";
  std::string out;
  for (const ordered_json& entry : held) {
    const std::string number = _member_text(entry, "voucher");
    const ordered_json* retry = support::json_member(entry, "retry");
    std::string where = _esc(_where(_member_text(entry, "fix"), w));
    where += _action_button(entry, w);
    const std::string when = retry && retry->is_boolean() && retry->get<bool>() ? w.retried : w.waits;
    out += "<tr><td>" + _isolated(_esc(number), w) + "<br><span class=\"hint\">" +
           with_value(w.since, _esc(local_readable(_member_text(entry, "since"), w.months))) +
           "</span></td><td>" + _isolated(_esc(shown_result(_member_text(entry, "result"), w.lang)), w) +
           "<br><span class=\"hint\">" + _esc(when) + "</span></td><td dir=\"auto\">" +
           _esc(_said(_member_text(entry, "message"), w)) + "</td><td>" + where + "</td></tr>\n";
  }
  return out;
}

// "Send" and "Send again" post the number to /send as the portal does,
// "Dismiss" the row's id to /dismiss, each after the clerk has confirmed;
// the page then shows what came of it.
// The questions and answers come first, in the page's language (WORDS);
// "{}" in them is the invoice number or the failure.
constexpr std::string_view HELD_ACTIONS_SCRIPT = R"(
function say(text, value) {
  return text.replace('{}', () => value);
}
async function post(path, body) {
  try {
    const reply = await fetch(path, {method: 'POST', headers: {'Content-Type': 'application/json'},
                                     body: JSON.stringify(body)});
    const answer = await reply.json().catch(() => ({}));
    return reply.ok ? '' : (answer.error || (answer.response && (answer.response.message || answer.response.detail)) || ('HTTP ' + reply.status));
  } catch (e) {
    return String(e);
  }
}
for (const b of document.querySelectorAll('button.send')) b.onclick = async () => {
  const question = say(b.dataset.again ? WORDS.askSendAgain : WORDS.askSend, b.dataset.number);
  if (!confirm(question)) return;
  b.disabled = true;
  const failure = await post('/send', {number: b.dataset.number});
  alert(failure ? say(WORDS.notSent, failure) : WORDS.sent);
  location.reload();
};
for (const b of document.querySelectorAll('button.dismiss')) b.onclick = async () => {
  if (!confirm(WORDS.askDismiss)) return;
  b.disabled = true;
  const failure = await post('/dismiss', {id: b.dataset.id});
  if (failure) alert(say(WORDS.notDismissed, failure));
  location.reload();
};
)";

// Colours and spacing a clerk sees; the banner colour is filled in per page.
constexpr std::string_view STYLE_BEFORE_BANNER_COLOUR = R"(<style>
body{font:14px/1.55 "Segoe UI",system-ui,sans-serif;margin:0;background:#f4f6f8;color:#1f2937}
header{background:#10588c;color:#fff;padding:18px 28px}
header h1{font-size:17px;font-weight:600;margin:0}
main{max-width:820px;margin:22px auto;padding:0 20px}
.card{background:#fff;border:1px solid #e2e8ee;border-radius:10px;padding:18px 22px;margin-bottom:18px}
.card>:first-child{margin-top:0}
.card>:last-child{margin-bottom:0}
table{width:100%;border-collapse:collapse}
th{text-align:start;font-weight:500;color:#6b7280;width:42%;vertical-align:top}
th,td{padding-block:5px;padding-inline:0 12px}
td{word-break:break-word;vertical-align:top}
.activity th{width:auto}
.activity th:first-child{width:28%}
.activity th:nth-child(2){width:14%}
.activity td:not(:last-child){word-break:normal}
.held th{width:auto}
.held th:first-child{width:24%}
.held th:nth-child(2){width:14%}
.held th:last-child{width:20%}
.held button{padding:4px 10px;margin-top:4px;background:#10588c}
.held button:hover{background:#0b3f66}
.warn{background:#fff7ed;border-inline-start:3px solid #b45309;padding:9px 12px;margin:12px 0}
h2{font-size:13px;text-transform:uppercase;letter-spacing:.4px;color:#6b7280;margin:0 0 8px}
.hint{color:#6b7280;font-size:13px}
code{background:#eef2f6;padding:1px 5px;border-radius:4px}
button{font:inherit;background:#b91c1c;color:#fff;border:0;border-radius:6px;padding:9px 16px;cursor:pointer}
button:hover{background:#991b1b}
button:disabled{background:#9ca3af;cursor:default}
.state{font-size:16px;font-weight:600;margin:0 0 4px;color:)";

}  // namespace

const HistoryResult& activity_result(const ordered_json& entry) {
  // Only a true "ok" is a success: a malformed one is judged as none.
  const ordered_json* ok = support::json_member(entry, "ok");
  if (ok == nullptr || ok->is_boolean() || !entry.is_object()) return history_result(entry);
  ordered_json judged = entry;
  judged["ok"] = false;
  return history_result(judged);
}

std::string _esc(std::string_view text) {
  std::string valid = support::decode_utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  // One pass gives what the four replacements in turn (ampersand first) give.
  for (char c : valid) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string _esc(const ordered_json& value) {
  return _esc(std::string_view(_text(value)));
}

// The script's words as JavaScript: the table's texts are written for a
// single-quoted string already.
std::string _script_words(const PageWords& w) {
  return std::string("<script>\nconst WORDS = {askSendAgain: '") + w.ask_send_again + "', askSend: '" +
         w.ask_send + "', notSent: '" + w.not_sent + "', sent: '" + w.sent_reply + "', askDismiss: '" +
         w.ask_dismiss + "', notDismissed: '" + w.not_dismissed + "'};";
}

std::string render_dashboard(const DashboardData& d) {
  const PageWords& w = page_words(d.language);
  const char* banner_colour = _banner_colour(d.headline);
  const bool has_config = d.config_path && !d.config_path->empty();

  std::string page = "<!DOCTYPE html>\n";
  // English pages have always begun with their meta element; only a page in
  // another language says which.
  if (std::string_view(w.lang) != "en")
    page += std::string("<html lang=\"") + w.lang + "\" dir=\"" + w.dir + "\">\n";
  page +=
      "<meta charset=\"utf-8\">\n"
      "<title>Qalvo Tally Connector</title>\n";
  // Not while the clerk looks through the history: a reload would undo a
  // search being typed and the page being read.
  if (!d.history_browsing) page += "<meta http-equiv=\"refresh\" content=\"10\">\n";
  page += STYLE_BEFORE_BANNER_COLOUR;
  page += banner_colour;
  page += "}";
  page += HISTORY_STYLE;
  page += "</style>\n";
  page += "<header><h1>Qalvo Tally Connector</h1></header>\n<main>\n";

  page +=
      "<div class=\"card\">\n<p class=\"state\">" + _isolated(_esc(_said(d.headline.text, w)), w) + "</p>\n";
  if (!d.history_browsing) page += std::string("<p class=\"hint\">") + w.refreshes_itself + "</p>\n";
  if (d.tally_busy) page += "<p class=\"hint\">" + _esc(w.tally_busy) + "</p>\n";
  if (d.last_error && !d.last_error->empty())
    page += std::string("<p class=\"warn\"><strong>") + w.needs_attention + "</strong> " +
            _isolated(_esc(_said(*d.last_error, w)), w) + "</p>\n";
  page += "<table>\n" + _state_rows(d, w) + "</table>\n</div>\n";

  page += std::string("<div class=\"card\">\n<h2>") + w.held_title + "</h2>\n<table class=\"held\">\n";
  page += w.held_heads;
  page += _held_rows(d.held, w);
  if (d.held.is_array() && d.held_total > d.held.size())  // only the first are listed
    page += "<tr><td colspan=\"4\">" + with_value(w.held_more, std::to_string(d.held_total - d.held.size())) +
            "</td></tr>\n";
  page += "</table>\n</div>\n";

  page +=
      std::string("<div class=\"card\">\n<h2>") + w.activity_title + "</h2>\n<table class=\"activity\">\n";
  page += w.activity_heads;
  page += _activity_rows(d.recent, w) + "</table>\n</div>\n";

  page += w.stop_card_before_log;
  page += _esc(d.log_path);
  page += w.log_after;
  page += std::string("<tr><th>") + w.edit_settings + "</th><td><code" +
          (std::string_view(w.dir) == "rtl" ? " dir=\"ltr\"" : "") + ">" +
          (has_config ? _esc(*d.config_path) : std::string(w.not_in_use)) + "</code></td></tr>\n";
  page += w.uninstall_row;
  page += "</table>\n</div>\n";
  // Last: a manager's long list, below what the clerk needs every day.
  page += render_history_section(d);
  page += "</main>\n";
  page += _script_words(w);
  page += HELD_ACTIONS_SCRIPT;
  page += "</script>\n";
  if (std::string_view(w.lang) != "en") page += "</html>\n";
  return page;
}

const std::string_view STOPPED_PAGE = page_words("en").stopped_page;

std::string_view stopped_page(std::string_view language) {
  return page_words(language).stopped_page;
}

}  // namespace tally_agent
