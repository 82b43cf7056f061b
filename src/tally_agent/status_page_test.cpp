/*
 * Checks the connector's HTML pages as plain strings, with no browser or HTML parser. Most tests
 * take the filled DashboardData from _data(), alter a few fields, pass it to render_dashboard and
 * cut the result into table rows or search it for exact markup. Cells come back as raw HTML, so
 * expected values are written in escaped form. _expect_well_formed walks a whole page for nesting
 * and entities, and the language tests reduce a page to its visible words to find English left in
 * the Arabic one. The tests share no data, but one of them changes the process time zone and has
 * to set it back.
 */
#include "tally_agent/status_page.h"

#include "tally_agent/clock.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tally_agent {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Returns a fresh object by value, so a test may change its copy freely. The recent activity and
// the last error are left at their defaults, which NoActivityYet relies on for an empty table.
DashboardData _data() {
  DashboardData d;
  d.company = "Qalvo Oman SPC";
  d.tally_url = "http://localhost:9000";
  d.platform = "https://sandbox.qalvo.om";
  d.poll_seconds = 30;
  d.send_prefix_label = "INV, EXP";
  d.auto_send = true;
  d.config_path = R"(C:\Users\clerk\AppData\Roaming\Qalvo\agent.yaml)";
  d.api_key_set = true;
  d.log_path = R"(C:\Users\clerk\AppData\Roaming\Qalvo\agent.log)";
  d.company_loaded = true;
  d.headline = {"Connected and sending", "ok"};
  // One held row with four keys; it has no id, result, since, retry or action, so rendering the
  // base data also covers rows that lack them.
  d.held = ordered_json::array(
      {{{"voucher", "INV-7"}, {"stage", "precheck"}, {"message", "m"}, {"fix", "in TallyPrime"}}});
  d.sent = 4;
  // Equal to the number of held rows here. StateRowsForMissingValues raises it to 9 and still
  // expects "Held back" to be 1, which shows that the page counts the held rows and not this
  // field.
  d.failed = 1;
  d.last_poll = "2024-05-02 10:15:00";
  d.tracked = 57;
  return d;
}

// The text between the first `from` at or after `start` and the next `to`.
std::string _between(const std::string& text, const std::string& from, const std::string& to,
                     std::size_t start = 0) {
  std::size_t begin = text.find(from, start);
  if (begin == std::string::npos) return {};
  begin += from.size();
  // If `to` is missing, find gives npos and the length becomes huge; substr clamps it, so the
  // result is the rest of the text. A missing `from` gives an empty string instead.
  return text.substr(begin, text.find(to, begin) - begin);
}

// The cell contents of every row of the table that follows `marker`.
Rows _table_after(const std::string& page, const std::string& marker) {
  std::size_t at = page.find(marker);
  // A function that returns a value cannot use ASSERT, so a missing marker is recorded and the
  // work goes on: the search from npos finds no table and the caller gets no rows.
  EXPECT_NE(at, std::string::npos) << marker;
  std::string table = _between(page, "<table", "</table>", at);
  Rows rows;
  // Matches the bare "<tr>" alone; a row tag with attributes would not be counted.
  for (std::size_t tr = table.find("<tr>"); tr != std::string::npos; tr = table.find("<tr>", tr + 1)) {
    std::string row = table.substr(tr, table.find("</tr>", tr) - tr);
    std::vector<std::string> cells;
    // Starting at 1 steps over the row's own "<tr>". "<t" matches both "<th" and "<td", while
    // closing tags begin with "</" and are passed by.
    for (std::size_t open = row.find("<t", 1); open != std::string::npos; open = row.find("<t", open + 1)) {
      std::size_t content = row.find('>', open) + 1;
      // The two letters after "<" choose the closing tag. For <td colspan="3">Nothing</td> they
      // are "td", the content starts after the first ">", and the cell is "Nothing" with its
      // attribute dropped.
      std::string close = "</" + row.substr(open + 1, 2) + ">";
      // Inner markup and entities stay undecoded, so a test sees exactly what was written between
      // the cell tags.
      cells.push_back(row.substr(content, row.find(close, content) - content));
    }
    rows.push_back(cells);
  }
  return rows;
}

// The headline paragraph has class "state" too and comes before the table. That does no harm,
// because _table_after goes on from the marker to the next "<table". An unknown header records a
// failure and gives an empty value.
std::string _state_value(const std::string& page, const std::string& header) {
  for (const auto& row : _table_after(page, "class=\"state\""))
    if (row.size() == 2 && row[0] == header) return row[1];
  ADD_FAILURE() << "no state row " << header;
  return {};
}

// Every element closes in order, raw text holds no markup characters and
// every ampersand starts one of the entities the page uses.
void _expect_well_formed(const std::string& page) {
  // Elements without a closing tag, which must not go on the stack of open elements. A void
  // element missing from this set would make the next closing tag look wrong.
  static const std::set<std::string> VOID = {"meta", "br", "input"};
  // The names keep their semicolon because the lookup takes the text after "&" up to and including
  // ";": "&amp;" is looked up as "amp;".
  static const std::set<std::string> ENTITIES = {"amp;",   "lt;",     "gt;",     "quot;",
                                                 "mdash;", "rsaquo;", "lsaquo;", "hellip;"};
  std::vector<std::string> open;
  std::size_t i = 0;
  while (i < page.size()) {
    char c = page[i];
    if (c == '&') {
      std::size_t semi = page.find(';', i);
      // A failed ASSERT leaves this helper but not the calling test, which continues with its next
      // statement.
      ASSERT_NE(semi, std::string::npos);
      EXPECT_TRUE(ENTITIES.count(page.substr(i + 1, semi - i))) << "raw & at " << page.substr(i, 20);
      i = semi + 1;
      continue;
    }
    ASSERT_NE(c, '>') << "raw > at " << page.substr(i, 40);
    if (c != '<') {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    // Finds the ">" that ends the tag, ignoring those inside quoted attributes. A quote character
    // opens a quoted stretch and just the same character closes it: in onsubmit="confirm('x')" the
    // apostrophes leave `quote` at the double quote until the final one resets it to 0.
    for (char quote = 0; end < page.size() && (quote || page[end] != '>'); ++end)
      if (page[end] == '"' || page[end] == '\'') quote = quote == page[end] ? 0 : (quote ? quote : page[end]);
    ASSERT_LT(end, page.size()) << "unclosed tag at " << page.substr(i, 40);
    std::string tag = page.substr(i + 1, end - i - 1);
    i = end + 1;
    // Declarations such as the doctype have no closing tag and are not tracked.
    if (tag.starts_with("!")) continue;
    if (tag.starts_with("/")) {
      ASSERT_FALSE(open.empty()) << "stray <" << tag << ">";
      // The closing tag must match the element opened last, so overlapping elements such as
      // <b><i></b></i> fail here.
      ASSERT_EQ("/" + open.back(), tag);
      open.pop_back();
      continue;
    }
    std::string name = tag.substr(0, tag.find(' '));
    if (name == "style" || name == "script") {
      // Style and script content may hold bare "<", ">" and "&", so it is skipped up to its
      // closing tag. The 3 added below counts "</" and ">": for "style", 5 + 3 is the length of
      // "</style>".
      i = page.find("</" + name + ">", i);
      ASSERT_NE(i, std::string::npos);
      i += name.size() + 3;
      continue;
    }
    if (!VOID.count(name)) open.push_back(name);
  }
  // The message is evaluated on failure alone, so back() is not called on an empty stack.
  EXPECT_TRUE(open.empty()) << "<" << open.back() << "> never closed";
}

TEST(StatusPageEscape, ValuesBecomeSafeText) {
  // Besides text, this fixes how other JSON values print: null as nothing, numbers and booleans as
  // their JSON text. An apostrophe passes unchanged, so escaped values belong in double-quoted
  // attributes. A byte that is not valid UTF-8 becomes the replacement character, EF BF BD.
  const std::vector<std::pair<ordered_json, std::string>> cases = {
      {"Tom & Jerry <LLC> \"Muscat\"", "Tom &amp; Jerry &lt;LLC&gt; &quot;Muscat&quot;"},
      {"it's", "it's"},
      {"&amp; &lt;", "&amp;amp; &amp;lt;"},  // an entity in the value shows as typed
      {nullptr, ""},
      {3, "3"},
      {-12.5, "-12.5"},
      {true, "true"},
      {"مسقط", "مسقط"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(_esc(value), expected) << value.dump();
  EXPECT_EQ(_esc(std::string("a<b")), "a&lt;b");
  EXPECT_EQ(_esc(static_cast<const char*>(nullptr)), "");
}

TEST(StatusPage, StateRowsInOrderWithValuesEscaped) {
  DashboardData d = _data();
  d.company = "Smith & Sons <Oman>";
  std::string page = render_dashboard(d);
  Rows expected = {
      {"TallyPrime company", "Smith &amp; Sons &lt;Oman&gt;"},
      {"Tally gateway", "http://localhost:9000"},
      {"Qalvo platform", "https://sandbox.qalvo.om"},
      {"API key", "stored"},
      {"Checks every", "30 seconds"},
      {"Invoice numbers sent", "INV, EXP"},
      {"Send automatically", "yes"},
      {"Sent this session", "4"},
      {"Held back", "1"},
      {"Invoices tracked", "57"},
      {"Last checked", "2024-05-02 10:15:00"},
      {"Settings file", R"(C:\Users\clerk\AppData\Roaming\Qalvo\agent.yaml)"},
  };
  // Comparing the whole table makes an extra, missing or moved row fail, not just a wrong value.
  EXPECT_EQ(_table_after(page, "class=\"state\""), expected);
  EXPECT_NE(page.find("<td>Smith &amp; Sons &lt;Oman&gt;</td>"), std::string::npos);
}

TEST(StatusPage, StateRowsForMissingValues) {
  struct Case {
    std::function<void(DashboardData&)> change;
    std::string header, value;
  };
  // An unset and an empty last_poll must read the same, "not yet".
  const std::vector<Case> cases = {
      {[](DashboardData& d) { d.api_key_set = false; }, "API key", "NOT SET"},
      {[](DashboardData& d) { d.auto_send = false; }, "Send automatically", "no"},
      {[](DashboardData& d) { d.last_poll.reset(); }, "Last checked", "not yet"},
      {[](DashboardData& d) { d.last_poll = ""; }, "Last checked", "not yet"},
      {[](DashboardData& d) { d.config_path.reset(); }, "Settings file", "environment + defaults"},
      {[](DashboardData& d) { d.held = ordered_json::array(); }, "Held back", "0"},
      {[](DashboardData& d) { d.failed = 9; }, "Held back", "1"},
  };
  for (const Case& c : cases) {
    // Rebuilt for each case so that one case's change does not carry over into the next.
    DashboardData d = _data();
    c.change(d);
    EXPECT_EQ(_state_value(render_dashboard(d), c.header), c.value);
  }
}

TEST(StatusPage, HeadlineSaysWhatStopsSending) {
  const std::vector<std::tuple<Headline, std::string>> cases = {
      {{"Starting up", "starting"}, "#4b5563"},
      {{"Watching - automatic sending is off", "warn"}, "#b45309"},
      {{"Connected and sending", "ok"}, "#0a7d32"},
  };
  for (const auto& [line, colour] : cases) {
    DashboardData d = _data();
    d.headline = line;
    std::string page = render_dashboard(d);
    EXPECT_NE(page.find("<p class=\"state\">" + line.text + "</p>"), std::string::npos) << line.text;
    // The headline's level reaches the page as a colour in the ".state" style rule, not as a class
    // on the paragraph, so the style sheet is what has to be read.
    std::string rule = _between(page, ".state{", "}");
    EXPECT_NE(rule.find("color:" + colour), std::string::npos) << rule;
  }
}

TEST(StatusPage, HeadlineObstaclesInOrder) {
  KeyCheck refused;
  refused.state = KeyState::refused;
  // Starts with every flag false and the key refused, so all the obstacles hold at once and the
  // headline has to pick the first.
  SendingFacts facts{false, false, "http://localhost:9000", "Qalvo Oman SPC", false, refused, false, false};
  std::vector<std::string> seen;
  // The headline is read before the round's fix, so seen[n] is the text with the first n obstacles
  // removed. Six fixes give "Connected and sending" at seen[6]; the last round changes nothing and
  // expects the same again. The order also shows that missing seller details stay hidden while
  // automatic sending is off.
  for (int step = 0; step < 8; ++step) {
    seen.push_back(headline(facts).text);
    switch (step) {
      case 0:
        facts.tally_reachable = true;
        break;
      case 1:
        facts.company_loaded = true;
        break;
      case 2:
        facts.api_key_set = true;
        break;
      case 3:
        facts.key.state = KeyState::accepted;
        break;
      case 4:
        facts.auto_send = true;
        break;
      case 5:
        facts.seller_known = true;
        break;
      default:
        break;
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "TallyPrime is not running or its gateway is off at http://localhost:9000",
                      "Company 'Qalvo Oman SPC' is not loaded in TallyPrime",
                      "No API key - enter it in Settings",
                      "The platform refused the API key - check it in Settings",
                      "Watching - automatic sending is off",
                      "Your company's details are missing in Customers",
                      "Connected and sending",
                      "Connected and sending",
                  }));
  // With the first two facts still unknown the answer is "Starting up", even though the flags
  // after them are all true.
  EXPECT_EQ(headline({std::nullopt, std::nullopt, "u", "c", true, KeyCheck{}, true, true}).text,
            "Starting up");
}

TEST(StatusPage, HeldListWithWhereToFixAndItsActions) {
  DashboardData d = _data();
  // An empty action sets retry, so the row without a button is the one that says it is tried again
  // automatically.
  auto row = [](const char* voucher, const char* stage, const char* fix, const char* action) {
    return ordered_json{{"id", std::string("seen:") + voucher},
                        {"voucher", voucher},
                        {"stage", stage},
                        {"result", std::string("words of ") + stage},
                        {"message", "VAT <differs>"},
                        {"since", "x"},
                        {"retry", std::string(action).empty()},
                        {"fix", fix},
                        {"action", action}};
  };
  // The rows pair different fixes and actions: "Item VAT" is shown as a tab name, an empty fix
  // reads "nothing to correct", and "in TallyPrime" is shown as it is.
  d.held = ordered_json::array(
      {row("ZRC-1", "precheck", "Item VAT", ""), row("ZRC-\"2", "send", "", "send_again"),
       row("ZRC-3", "detected", "", "send"), row("ZRC-4", "number used", "in TallyPrime", "dismiss")});
  const std::string page = render_dashboard(d);
  Rows rows = _table_after(page, "<h2>Needs your attention</h2>");
  // The header and four rows. ASSERT stops the test here, before a short table is indexed out of
  // range.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Invoice", "State", "What to correct", "Where"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{
                         "ZRC-1<br><span class=\"hint\">since x</span>",
                         "words of precheck<br><span class=\"hint\">tried again automatically</span>",
                         "VAT &lt;differs&gt;", "Item VAT tab"}));
  // The quote in the number has to become &quot;, or it would end the data-number attribute early.
  // "send_again" differs from "send" by the data-again mark as well as by its label.
  EXPECT_EQ(rows[2][3],
            "nothing to correct<br><button type=\"button\" class=\"send\" data-again=\"1\" "
            "data-number=\"ZRC-&quot;2\">Send again</button>");
  EXPECT_EQ(
      rows[3][3],
      "nothing to correct<br><button type=\"button\" class=\"send\" data-number=\"ZRC-3\">Send</button>");
  // Dismiss identifies the row by its id, while the send buttons carry the invoice number.
  EXPECT_EQ(
      rows[4][3],
      "in TallyPrime<br><button type=\"button\" class=\"dismiss\" data-id=\"seen:ZRC-4\">Dismiss</button>");
  _expect_well_formed(page);

  d.held = ordered_json::array();
  EXPECT_EQ(_table_after(render_dashboard(d), "<h2>Needs your attention</h2>")[1],
            std::vector<std::string>{"Nothing is held back."});
}

TEST(StatusPage, TimesInTheMachinesLocalTime) {
#ifdef _WIN32
  GTEST_SKIP()
      << "Windows takes the time zone from its own settings, which a test cannot set; TZ is not read";
#endif
  {
    // In a POSIX TZ value the offset is what is added to local time to reach UTC, so "-4" means
    // four hours ahead of it: 01:49:15Z shows as 05:49:15. The part in angle brackets is just the
    // zone's name.
    testing_support::ScopedEnv tz("TZ", "<+04>-4");
    // Makes the C library read the changed TZ; not every local time function is bound to look at
    // it again.
    tzset();
    DashboardData d = _data();
    d.last_poll = "2026-12-16T01:49:15Z";
    EXPECT_EQ(_state_value(render_dashboard(d), "Last checked"), "16 Dec 2026 05:49:15");
    // Four hours on from 20:00 passes midnight, so the date has to move as well, to 2 June. Days
    // are printed without a leading zero, and text that is not a time comes back unchanged.
    EXPECT_EQ(local_readable(std::string("2026-06-01T20:00:00Z")), "2 Jun 2026 00:00:00");
    EXPECT_EQ(local_readable(std::string("not a time")), "not a time");
  }
  // Runs after the block has ended and `tz` is destroyed, so that later tests do not keep the +04
  // zone in the C library.
  tzset();
}

TEST(StatusPage, AttentionNoteOnlyWithAnError) {
  DashboardData d = _data();
  d.company_loaded = false;
  d.last_error = "Company \"Qalvo Oman SPC\" is not open in TallyPrime";
  std::string page = render_dashboard(d);
  const std::string note =
      "<p class=\"warn\"><strong>Needs attention:</strong> Company &quot;Qalvo Oman SPC&quot; is not open in "
      "TallyPrime</p>";
  std::size_t at = page.find(note);
  ASSERT_NE(at, std::string::npos);
  // Between the refresh hint and the state table.
  EXPECT_LT(page.find("This page refreshes itself every 10 seconds."), at);
  EXPECT_LT(at, page.find("<th>TallyPrime company</th>"));

  // An error that is set but empty counts as no error, so no empty warning box appears.
  for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    d.last_error = none;
    EXPECT_EQ(render_dashboard(d).find("class=\"warn\""), std::string::npos);
  }
}

TEST(StatusPage, NoActivityYet) {
  DashboardData d = _data();
  std::string page = render_dashboard(d);
  // Searched in the raw page because _table_after drops attributes and would not notice a wrong
  // colspan.
  EXPECT_NE(page.find("<tr><td colspan=\"3\">Nothing yet this session.</td></tr>"), std::string::npos);
  EXPECT_EQ(_table_after(page, "<h2>Recent activity</h2>"),
            (Rows{{"Invoice", "Result", "Detail"}, {"Nothing yet this session."}}));
}

TEST(StatusPage, TenNewestEntriesShown) {
  DashboardData d = _data();
  // push_front keeps the newest entry first, the order the page expects. Of INV-12 down to INV-1,
  // the ten shown end at INV-3.
  for (int n = 1; n <= 12; ++n)
    d.recent.push_front({{"voucher", "INV-" + std::to_string(n)}, {"type", "Sales"}, {"ok", true}});
  Rows rows = _table_after(render_dashboard(d), "<h2>Recent activity</h2>");
  ASSERT_EQ(rows.size(), 11u);
  // Row 0 is the header, so rows[1] is INV-12 and rows[10] is INV-3.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(rows[i + 1][0], "INV-" + std::to_string(12 - i));
}

TEST(StatusPage, ActivityResultAndDetail) {
  struct Case {
    ordered_json entry;
    std::vector<std::string> cells;
  };
  // For a successful entry the stage decides the words: "baseline" and "detected" are not reported
  // as sent. A failed entry reads the same whatever its stage. Missing and null fields give empty
  // cells, and an `ok` that is the string "yes" does not count as true.
  const std::vector<Case> cases = {
      {{{"voucher", "INV-1"}, {"ok", true}, {"stage", "send"}}, {"INV-1", "Sent", ""}},
      {{{"voucher", "baselined 40 existing voucher(s)"}, {"type", "-"}, {"ok", true}, {"stage", "baseline"}},
       {"baselined 40 existing voucher(s)", "Recorded, not sent", ""}},
      {{{"voucher", "ZRC-5"}, {"ok", true}, {"error", "detected"}, {"stage", "detected"}},
       {"ZRC-5", "Waiting for you", "detected"}},
      {{{"voucher", "INV-2"}, {"ok", false}, {"stage", "platform"}, {"error", "422 <buyer> & VAT"}},
       {"INV-2", "Not sent - needs correcting", "422 &lt;buyer&gt; &amp; VAT"}},
      {{{"voucher", "INV-3"}, {"ok", false}, {"error", "no VAT row"}},
       {"INV-3", "Not sent - needs correcting", "no VAT row"}},
      {{{"voucher", "INV-4"}, {"ok", false}, {"stage", ""}}, {"INV-4", "Not sent - needs correcting", ""}},
      {{{"voucher", nullptr}, {"ok", false}, {"stage", nullptr}, {"error", nullptr}},
       {"", "Not sent - needs correcting", ""}},
      {{{"ok", "yes"}}, {"", "Not sent - needs correcting", ""}},
  };
  for (const Case& c : cases) {
    DashboardData d = _data();
    d.recent.push_back(c.entry);
    Rows rows = _table_after(render_dashboard(d), "<h2>Recent activity</h2>");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1], c.cells) << c.entry.dump();
  }
}

TEST(StatusPage, DetailIsShownWholeAndEscaped) {
  std::string arabic;
  for (int i = 0; i < 200; ++i) arabic += "\xD8\xB9";  // ع
  // Both texts are 200 characters long and must not be shortened. The first has its "&" as
  // character 160, and the second takes two bytes per letter, so a cut by length could split an
  // entity or a letter.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(159, 'x') + "&" + std::string(40, 'y'),
       std::string(159, 'x') + "&amp;" + std::string(40, 'y')},
      {arabic, arabic},
  };
  for (const auto& [error, detail] : cases) {
    DashboardData d = _data();
    d.recent.push_back({{"voucher", "INV-9"}, {"ok", false}, {"stage", "platform"}, {"error", error}});
    Rows rows = _table_after(render_dashboard(d), "<h2>Recent activity</h2>");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][2], detail);
  }
}

TEST(StatusPage, StopFormAndFurtherCard) {
  DashboardData d = _data();
  d.log_path = R"(C:\Users\O'Brien & Co\agent.log)";
  std::string page = render_dashboard(d);
  // Declining the question returns false, which cancels the post; accepting it disables the
  // button, so a second click cannot submit again. The script uses apostrophes because the
  // attribute itself is in double quotes.
  EXPECT_NE(
      page.find("<form method=\"post\" action=\"/shutdown\" "
                "onsubmit=\"if(!confirm('Stop the connector? Nothing is sent to Qalvo until it is started "
                "again.'))return false;this.querySelector('button').disabled=true\">"
                "<button type=\"submit\">Stop connector</button></form>"),
      std::string::npos);
  Rows further = _table_after(page, "<h2>Other things you can do</h2>");
  ASSERT_EQ(further.size(), 3u);
  EXPECT_EQ(further[0], (std::vector<std::string>{
                            "View Log",
                            "<code>C:\\Users\\O'Brien &amp; Co\\agent.log</code> &mdash; also on the "
                            "Start Menu. This is where the reason a voucher was held back is recorded."}));
  EXPECT_EQ(further[1],
            (std::vector<std::string>{"Edit Settings",
                                      "<code>C:\\Users\\clerk\\AppData\\Roaming\\Qalvo\\agent.yaml</code>"}));
  EXPECT_EQ(
      further[2][1],
      "<strong>Start Menu &rsaquo; Qalvo &rsaquo; Uninstall</strong>. It stops the connector first, and "
      "keeps your settings and the record of what has already been sent.");

  // Without a settings file this card says "not in use", whereas the state table says "environment
  // + defaults" for the same unset path.
  d.config_path.reset();
  EXPECT_EQ(_table_after(render_dashboard(d), "<h2>Other things you can do</h2>")[1][1],
            "<code>not in use</code>");
}

TEST(StatusPage, PartsInDocumentOrderAndWellFormed) {
  DashboardData busy = _data();
  busy.company = "A & B \"Trading\" <LLC>";
  busy.company_loaded = false;
  busy.last_error = "gateway said <ENVELOPE> & stopped";
  // Vouchers and errors full of markup characters, and two more entries than the table shows, to
  // put the escaping under load.
  for (int n = 0; n < 12; ++n)
    busy.recent.push_back(
        {{"voucher", "EXP<" + std::to_string(n) + ">"}, {"ok", false}, {"error", "a&b\"c"}});

  for (const DashboardData& d : {_data(), busy}) {
    std::string page = render_dashboard(d);
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
    std::vector<std::string> order = {
        "<meta charset=\"utf-8\">",
        "<title>Qalvo Tally Connector</title>",
        "<meta http-equiv=\"refresh\" content=\"10\">",
        "<style>",
        "<header><h1>Qalvo Tally Connector</h1></header>",
        "<main>",
        "<div class=\"card\">\n<p class=\"state\">",
        "<div class=\"card\">\n<h2>Needs your attention</h2>",
        "<div class=\"card\">\n<h2>Recent activity</h2>",
        "<tr><th>Invoice</th><th>Result</th><th>Detail</th></tr>",
        "<div class=\"card\">\n<h2>Stop the connector</h2>",
        "<p>Nothing is sent to Qalvo while it is stopped. Invoices stay in TallyPrime and are picked up when "
        "it "
        "starts again &mdash; nothing is lost.</p>",
        "<form ",
        "<p class=\"hint\">To start it again, open <strong>Qalvo Tally Connector</strong> from the Start "
        "Menu or "
        "the taskbar. Clicking it while the connector is running opens its status window.</p>",
        "<div class=\"card\">\n<h2>Other things you can do</h2>",
        "</main>",
    };
    std::size_t at = 0;
    for (const std::string& part : order) {
      std::size_t found = page.find(part, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part;
      // The next search starts after the part just found, so a part that occurs just earlier in
      // the page counts as missing. This is what enforces the order.
      at = found + part.size();
    }
    _expect_well_formed(page);
  }
}

TEST(StatusPage, StoppedPage) {
  const std::string page(STOPPED_PAGE);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  for (const char* part : {
           "<meta charset=\"utf-8\">",
           "<title>Connector stopped</title>",
           "<h1>The connector has stopped.</h1>",
           "<p>Nothing will be sent to Qalvo until it is started again. Invoices stay in TallyPrime and are "
           "picked up next time &mdash; nothing is lost.</p>",
           "<p>To start it again, open <strong>Qalvo Tally Connector</strong> from the Start Menu or the "
           "taskbar.</p>",
       })
    EXPECT_NE(page.find(part), std::string::npos) << part;
  // This page has to stay on screen: a refresh would ask a connector that is no longer running.
  EXPECT_EQ(page.find("refresh"), std::string::npos);
  _expect_well_formed(page);
}

// The page's text as a reader sees it: no tags, style sheet or script, and
// the entities for the dashes and arrows as blanks.
std::string _visible_text(const std::string& page) {
  // Expects a page whose tags and entities are closed. Each tag leaves a blank, so that words in
  // neighbouring cells do not run together: "<td>Sent</td><td>INV" gives "Sent" and "INV", not
  // "SentINV". Attribute text is dropped along with its tag.
  std::string text;
  std::size_t i = 0;
  while (i < page.size()) {
    if (page.compare(i, 6, "<style") == 0 || page.compare(i, 7, "<script") == 0) {
      const std::string close = page.compare(i, 6, "<style") == 0 ? "</style>" : "</script>";
      i = page.find(close, i);
      if (i == std::string::npos) break;
      i += close.size();
    } else if (page[i] == '<') {
      i = page.find('>', i) + 1;
      text += ' ';
    } else if (page[i] == '&') {
      i = page.find(';', i) + 1;
      text += ' ';
    } else {
      text += page[i++];
    }
  }
  return text;
}

// Words of three or more Latin letters in `text`, less those `allowed`.
std::set<std::string> _latin_words(const std::string& text, const std::set<std::string>& allowed) {
  std::set<std::string> words;
  std::string word;
  // The added blank ends the last word, which would otherwise never be stored. Arabic letters in
  // UTF-8 consist of bytes outside the ASCII range, so they separate words just as digits and
  // punctuation do.
  for (char c : text + " ") {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      word += c;
      continue;
    }
    // The comparison is case-sensitive, which is why the caller lists both "Qalvo" and "qalvo".
    if (word.size() >= 3 && !allowed.count(word)) words.insert(word);
    word.clear();
  }
  return words;
}

TEST(StatusPage, EveryResultHasItsWordsInEachLanguage) {
  const std::vector<HistoryResult>& results = history_results();
  // The words are matched to the results by position, so the counts must agree before the loop
  // indexes them together.
  ASSERT_EQ(results.size(), std::size(page_words("en").results));
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(std::string(page_words("en").results[i]), results[i].words);
    // Checks that the Arabic differs from the English, which catches an entry copied over
    // untranslated; it does not judge the translation.
    EXPECT_NE(std::string(page_words("ar").results[i]), results[i].words) << results[i].code;
  }
}

TEST(StatusPage, ArabicPageIsRightToLeftInArabicWithTheDataAsItIs) {
  DashboardData d = _data();
  d.language = "ar";
  d.company = "شركة النور للتجارة";
  d.company_loaded = false;
  d.last_error = "Company 'Qalvo Oman SPC' is not loaded in TallyPrime";
  d.held_total = 3;
  d.held = ordered_json::array({{{"id", "seen:ZRC-1"},
                                 {"voucher", "ZRC-1"},
                                 {"stage", "precheck"},
                                 {"result", "Not sent - needs correcting"},
                                 {"message", "VAT differs"},
                                 {"since", "2026-12-16T10:49:15Z"},
                                 {"retry", false},
                                 {"fix", "Item VAT"},
                                 {"action", "send_again"}}});
  d.recent.push_back({{"voucher", "ZRC-2"}, {"ok", true}, {"stage", "send"}});
  d.recent.push_back({{"voucher", "ZRC-3"}, {"ok", false}, {"error", "no VAT row"}});
  d.history_browsing = true;
  const std::string page = render_dashboard(d);

  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"ar\" dir=\"rtl\">\n<meta charset=\"utf-8\">"));
  _expect_well_formed(page);
  // Values are wrapped in bdi, which isolates their direction, so Latin text or numbers do not
  // disturb the right-to-left line around them.
  EXPECT_EQ(_state_value(page, "الشركة في TallyPrime"), "<bdi>شركة النور للتجارة</bdi>");
  EXPECT_EQ(_state_value(page, "الإرسال التلقائي"), "<bdi>نعم</bdi>");
  Rows activity = _table_after(page, "<h2>النشاط الأخير</h2>");
  ASSERT_EQ(activity.size(), 3u);
  EXPECT_EQ(activity[0], (std::vector<std::string>{"الفاتورة", "النتيجة", "التفاصيل"}));
  EXPECT_EQ(activity[1], (std::vector<std::string>{"<bdi>ZRC-2</bdi>", "أُرسلت", ""}));
  EXPECT_EQ(activity[2],
            (std::vector<std::string>{"<bdi>ZRC-3</bdi>", "لم تُرسل - تحتاج إلى تصحيح", "no VAT row"}));
  EXPECT_NE(page.find("<bdi>لم تُرسل - تحتاج إلى تصحيح</bdi>"), std::string::npos) << "the held row's state";
  // Mid-month in UTC, so the month is December in whatever time zone the test runs.
  EXPECT_NE(page.find(" ديسمبر 2026 "), std::string::npos) << "the month of the held row's date in Arabic";
  // The script asks in Arabic too.
  EXPECT_NE(page.find("askSend: 'إرسال {} إلى المنصة الآن؟'"), std::string::npos);

  // Every English word left is a name, a code or what the agent reported.
  const std::set<std::string> allowed = {
      // names and codes
      "Qalvo", "Tally", "TallyPrime", "Connector", "API", "CSV", "Uninstall", "OMR", "VAT",
      // the test's data: settings, paths, the agent's reports
      "INV", "EXP", "http", "localhost", "https", "sandbox", "qalvo", "Users", "clerk", "AppData", "Roaming",
      "agent", "yaml", "log", "Connected", "and", "sending", "Company", "Oman", "SPC", "not", "loaded",
      "precheck", "differs", "Item", "ZRC", "row"};
  // Comparing with an empty set, rather than testing for emptiness, makes a failure print the
  // stray words.
  EXPECT_EQ(_latin_words(_visible_text(page), allowed), std::set<std::string>{});
  // The same check finds the English page's own words.
  d.language = "en";
  EXPECT_TRUE(_latin_words(_visible_text(render_dashboard(d)), allowed).count("Recent"));
  // The English page has no html element at all; its tags are optional in HTML. The Arabic page
  // needs one to carry lang and dir.
  EXPECT_EQ(render_dashboard(d).find("<html"), std::string::npos);
}

TEST(StatusPage, StoppedPageInEachLanguage) {
  EXPECT_EQ(stopped_page("en"), STOPPED_PAGE);
  // A language without its own page falls back to the English one.
  EXPECT_EQ(stopped_page("fr"), STOPPED_PAGE);
  const std::string arabic(stopped_page("ar"));
  EXPECT_TRUE(arabic.starts_with("<!DOCTYPE html>\n<html lang=\"ar\" dir=\"rtl\">"));
  EXPECT_NE(arabic.find("<h1>توقف الموصل.</h1>"), std::string::npos);
  EXPECT_EQ(arabic.find("refresh"), std::string::npos);
  _expect_well_formed(arabic);
}

}  // namespace
}  // namespace tally_agent
