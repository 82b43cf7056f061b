#include "tally_agent/status_page.h"

#include "support/json_text.h"
#include "support/text.h"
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

void _row(std::string& out, std::string_view header, std::string_view value) {
  out += "<tr><th>" + _esc(header) + "</th><td>" + _esc(value) + "</td></tr>\n";
}

std::string _state_rows(const DashboardData& d) {
  const bool has_config = d.config_path && !d.config_path->empty();
  const bool polled = d.last_poll && !d.last_poll->empty();
  std::string out;
  _row(out, "TallyPrime company", d.company);
  _row(out, "Tally gateway", d.tally_url);
  _row(out, "Qalvo platform", d.platform);
  _row(out, "API key", !d.api_key_words.empty() ? d.api_key_words : d.api_key_set ? "stored" : "NOT SET");
  _row(out, "Checks every", std::to_string(d.poll_seconds) + " seconds");
  _row(out, "Invoice numbers sent", d.send_prefix_label);
  _row(out, "Send automatically", d.auto_send ? "yes" : "no");
  _row(out, "Sent this session", std::to_string(d.sent));
  const std::size_t shown = d.held.is_array() ? d.held.size() : 0;
  _row(out, "Held back", std::to_string(std::max(d.held_total, shown)));
  _row(out, "Invoices tracked", std::to_string(d.tracked));
  _row(out, "Last checked", polled ? local_readable(*d.last_poll) : "not yet");
  _row(out, "Settings file", has_config ? *d.config_path : "environment + defaults");
  return out;
}

std::string _activity_rows(const std::deque<ordered_json>& recent) {
  if (recent.empty()) return "<tr><td colspan=\"3\">Nothing yet this session.</td></tr>\n";
  std::string out;
  std::size_t shown = 0;
  for (const ordered_json& entry : recent) {
    if (shown++ == ACTIVITY_ROWS) break;
    const std::string result = activity_result(entry);
    // Whole: the clerk reads all of what went wrong, wrapped in its cell.
    const std::string detail = support::decode_utf8_lossy(_member_text(entry, "error"));
    out += "<tr><td>" + _esc(_member_text(entry, "voucher")) + "</td><td>" + _esc(result) + "</td><td>" +
           _esc(detail) + "</td></tr>\n";
  }
  return out;
}

std::string _where(const std::string& fix) {
  if (fix.empty()) return "nothing to correct";
  return fix == "in TallyPrime" ? fix : fix + " tab";
}

// The button of a held row's action: sending goes by the voucher's
// number, a dismissal by the row's id.
std::string _action_button(const ordered_json& entry) {
  const std::string action = _member_text(entry, "action");
  std::string button;
  if (action == ACTION_SEND_AGAIN)
    button = "class=\"send\" data-again=\"1\" data-number=\"" + _esc(_member_text(entry, "voucher")) +
             "\">Send again";
  else if (action == ACTION_SEND)
    button = "class=\"send\" data-number=\"" + _esc(_member_text(entry, "voucher")) + "\">Send";
  else if (action == ACTION_DISMISS)
    button = "class=\"dismiss\" data-id=\"" + _esc(_member_text(entry, "id")) + "\">Dismiss";
  return button.empty() ? "" : "<br><button type=\"button\" " + button + "</button>";
}

std::string _held_rows(const ordered_json& held) {
  if (!held.is_array() || held.empty()) return "<tr><td colspan=\"4\">Nothing is held back.</td></tr>\n";
  std::string out;
  for (const ordered_json& entry : held) {
    const std::string number = _member_text(entry, "voucher");
    const ordered_json* retry = support::json_member(entry, "retry");
    std::string where = _esc(_where(_member_text(entry, "fix")));
    where += _action_button(entry);
    const std::string when =
        retry && retry->is_boolean() && retry->get<bool>() ? "tried again automatically" : "waits for you";
    out += "<tr><td>" + _esc(number) + "<br><span class=\"hint\">since " +
           _esc(local_readable(_member_text(entry, "since"))) + "</span></td><td>" +
           _esc(_member_text(entry, "result")) + "<br><span class=\"hint\">" + _esc(when) +
           "</span></td><td>" + _esc(support::decode_utf8_lossy(_member_text(entry, "message"))) +
           "</td><td>" + where + "</td></tr>\n";
  }
  return out;
}

// "Send" and "Send again" post the number to /send as the portal does,
// "Dismiss" the row's id to /dismiss, each after the clerk has confirmed;
// the page then shows what came of it.
constexpr std::string_view HELD_ACTIONS_SCRIPT = R"(<script>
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
  const question = b.dataset.again
    ? 'Send ' + b.dataset.number + ' again? The platform\'s transaction list does not show it.'
    : 'Send ' + b.dataset.number + ' to the platform now?';
  if (!confirm(question)) return;
  b.disabled = true;
  const failure = await post('/send', {number: b.dataset.number});
  alert(failure ? 'Not sent: ' + failure : 'Sent.');
  location.reload();
};
for (const b of document.querySelectorAll('button.dismiss')) b.onclick = async () => {
  if (!confirm('Dismiss this notice? It is not shown again.')) return;
  b.disabled = true;
  const failure = await post('/dismiss', {id: b.dataset.id});
  if (failure) alert('Not dismissed: ' + failure);
  location.reload();
};
</script>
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
th{text-align:left;font-weight:500;color:#6b7280;width:42%;vertical-align:top}
th,td{padding:5px 12px 5px 0}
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
.warn{background:#fff7ed;border-left:3px solid #b45309;padding:9px 12px;margin:12px 0}
h2{font-size:13px;text-transform:uppercase;letter-spacing:.4px;color:#6b7280;margin:0 0 8px}
.hint{color:#6b7280;font-size:13px}
code{background:#eef2f6;padding:1px 5px;border-radius:4px}
button{font:inherit;background:#b91c1c;color:#fff;border:0;border-radius:6px;padding:9px 16px;cursor:pointer}
button:hover{background:#991b1b}
button:disabled{background:#9ca3af;cursor:default}
.state{font-size:16px;font-weight:600;margin:0 0 4px;color:)";

constexpr std::string_view STOP_AND_FURTHER_BEFORE_LOG = R"(<div class="card">
<h2>Stop the connector</h2>
<p>Nothing is sent to Qalvo while it is stopped. Invoices stay in TallyPrime and are picked up when it starts again &mdash; nothing is lost.</p>
<form method="post" action="/shutdown" onsubmit="if(!confirm('Stop the connector? Nothing is sent to Qalvo until it is started again.'))return false;this.querySelector('button').disabled=true"><button type="submit">Stop connector</button></form>
<p class="hint">To start it again, open <strong>Qalvo Tally Connector</strong> from the Start Menu or the taskbar. Clicking it while the connector is running opens its status window.</p>
</div>
<div class="card">
<h2>Other things you can do</h2>
<table>
<tr><th>View Log</th><td><code>)";

}  // namespace

std::string activity_result(const ordered_json& entry) {
  // Only a true "ok" is a success: a malformed one is judged as none.
  const ordered_json* ok = support::json_member(entry, "ok");
  if (ok == nullptr || ok->is_boolean() || !entry.is_object()) return history_result(entry).words;
  ordered_json judged = entry;
  judged["ok"] = false;
  return history_result(judged).words;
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

std::string render_dashboard(const DashboardData& d) {
  const char* banner_colour = _banner_colour(d.headline);
  const bool has_config = d.config_path && !d.config_path->empty();

  std::string page =
      "<!DOCTYPE html>\n"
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

  page += "<div class=\"card\">\n<p class=\"state\">" + _esc(d.headline.text) + "</p>\n";
  if (!d.history_browsing) page += "<p class=\"hint\">This page refreshes itself every 10 seconds.</p>\n";
  if (d.tally_busy) page += "<p class=\"hint\">" + _esc(TALLY_BUSY_TEXT) + "</p>\n";
  if (d.last_error && !d.last_error->empty())
    page += "<p class=\"warn\"><strong>Needs attention:</strong> " + _esc(*d.last_error) + "</p>\n";
  page += "<table>\n" + _state_rows(d) + "</table>\n</div>\n";

  page += "<div class=\"card\">\n<h2>Needs your attention</h2>\n<table class=\"held\">\n";
  page += "<tr><th>Invoice</th><th>State</th><th>What to correct</th><th>Where</th></tr>\n";
  page += _held_rows(d.held);
  if (d.held.is_array() && d.held_total > d.held.size())  // only the first are listed
    page += "<tr><td colspan=\"4\">&hellip; and " + std::to_string(d.held_total - d.held.size()) +
            " more, the oldest first above.</td></tr>\n";
  page += "</table>\n</div>\n";

  page += "<div class=\"card\">\n<h2>Recent activity</h2>\n<table class=\"activity\">\n";
  page += "<tr><th>Invoice</th><th>Result</th><th>Detail</th></tr>\n";
  page += _activity_rows(d.recent) + "</table>\n</div>\n";

  page += STOP_AND_FURTHER_BEFORE_LOG;
  page += _esc(d.log_path);
  page +=
      "</code> &mdash; also on the Start Menu. This is where the reason a voucher was held back is "
      "recorded.</td></tr>\n";
  page += "<tr><th>Edit Settings</th><td><code>" + (has_config ? _esc(*d.config_path) : "not in use") +
          "</code></td></tr>\n";
  page +=
      "<tr><th>Uninstall</th><td><strong>Start Menu &rsaquo; Qalvo &rsaquo; Uninstall</strong>. It stops the "
      "connector first, and keeps your settings and the record of what has already been sent.</td></tr>\n";
  page += "</table>\n</div>\n";
  // Last: a manager's long list, below what the clerk needs every day.
  page += render_history_section(d);
  page += "</main>\n";
  page += HELD_ACTIONS_SCRIPT;
  return page;
}

constexpr std::string_view STOPPED_PAGE = R"(<!DOCTYPE html>
<meta charset="utf-8">
<title>Connector stopped</title>
<style>
body{font:14px/1.6 "Segoe UI",system-ui,sans-serif;max-width:560px;margin:60px auto;padding:0 20px;color:#1f2937}
h1{font-size:18px}
</style>
<h1>The connector has stopped.</h1>
<p>Nothing will be sent to Qalvo until it is started again. Invoices stay in TallyPrime and are picked up next time &mdash; nothing is lost.</p>
<p>To start it again, open <strong>Qalvo Tally Connector</strong> from the Start Menu or the taskbar.</p>
)";

}  // namespace tally_agent
