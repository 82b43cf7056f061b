// The status window on Qt's offscreen platform, against a real bridge in
// this process (a watcher over both simulators) or a small peer on the
// agent's port for replies no agent gives.
#include "agent_ui/status_window.h"

#include "agent_ui/editors.h"
#include "agent_ui/history_tab.h"
#include "agent_ui/settings_tab.h"
#include "agent_ui/ui_test_support.h"
#include "support/http_client.h"
#include "support/http_server.h"
#include "tally_agent/agent_test_fixture.h"
#include "tally_agent/bridge.h"
#include "tally_agent/send_pipeline.h"
#include "tally_agent/settlement.h"
#include "test_support.h"

#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>

namespace agent_ui {
namespace {

using namespace tally_agent::testing_fixture;
using nlohmann::ordered_json;
using ::testing_support::ScopedEnv;

// The text of a row that has no value. Every status row shows it while no agent answers, and
// single rows show it when a running agent's reply leaves their field out or empty.
const QString DASH = QStringLiteral("–");
const QString NOT_RUNNING_TEXT = QStringLiteral(
    "The connector is not running, so nothing is being sent to Qalvo. Invoices stay in TallyPrime and are "
    "picked up when it starts again – nothing is lost.");

// A program on the agent's port that answers as a test tells it.
class Peer {
 public:
  using Reply = std::function<support::ServerResponse(const support::ServerRequest&)>;

  // Port 0 lets the system pick a free port, so the number to give the window has to be read from
  // port() after construction. The handler keeps its own copy of the reply function.
  explicit Peer(Reply reply)
      : server_([this, reply](const support::ServerRequest& request) {
          // The count includes this request: two that overlap get 1 and 2, while two in a row both
          // get 1.
          const int now = ++active_;
          int seen = most_;
          // Raises the maximum without a lock. A failed exchange reloads seen: with now at 2 and
          // seen at 1, another thread storing 3 first makes seen 3 and ends the loop, so a higher
          // count is never overwritten by a lower one.
          while (now > seen && !most_.compare_exchange_weak(seen, now)) {
          }
          support::ServerResponse response = reply(request);
          --active_;
          return response;
        }) {
    server_.start("127.0.0.1", 0);
  }

  unsigned short port() const { return server_.port(); }
  // The most requests it was answering at the same time.
  int most_at_once() const { return most_; }

 private:
  // Both counters stand before server_, so they are ready before the first request can arrive and
  // are destroyed after the server.
  std::atomic<int> active_{0};
  std::atomic<int> most_{0};
  support::HttpServer server_;
};

// Builds the whole response for Peer's lambdas, so a case states just its status and body.
support::ServerResponse reply(int status, std::string body) {
  support::ServerResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// The company's own entry in parties.json, which the headline asks for.
tally_connector::PartyDirectory with_seller() {
  // Keyed by COMPANY, the same name the bridge is set up with. Without this entry the header says
  // "Your company's details are missing in Customers" where a test expects another state.
  return {
      ordered_json{{"seller", {{COMPANY, {{"street", "Way 3021"}, {"city", "Muscat"}, {"country", "OM"}}}}}}};
}

// Muscat's time for the agent's and the window's clocks, whatever the
// machine's zone; put back when it goes.
struct MuscatTime {
  // Empty when TZ was not set at all, so the destructor can tell "remove it again" from "put the
  // old value back".
  std::optional<std::string> saved;
  MuscatTime() {
    // The value is copied at once, because the pointer from getenv may no longer be valid after
    // the environment is changed below.
    if (const char* tz = std::getenv("TZ")) saved = tz;
    // Gulf Standard Time, four hours ahead of UTC, in the form both the C
    // library and Windows' runtime read.
    qputenv("TZ", "GST-4");
    // The C library keeps the zone it has read, so a changed TZ is made to count here, and again
    // when the old one is put back.
    tzset();
  }
  ~MuscatTime() {
    if (saved)
      qputenv("TZ", QByteArray::fromStdString(*saved));
    else
      qunsetenv("TZ");
    tzset();
  }
};

// Adds the window and a bridge to the agent fixture. The usual order in a test is start, cycle,
// serve_bridge, open: the bridge needs a watcher to refer to, and the window needs the port in the
// environment before it first asks.
class StatusWindowTest : public AgentTest {
 public:
  void SetUp() override {
    // Qt requires the application object to exist before any widget is built, so this comes first.
    agent_ui::testing_support::test_application();
    AgentTest::SetUp();
    // Puts the data folder inside the test's own directory. The agent process that one test starts
    // takes it over too, which is how its lock file comes to be found under dir.
    env.set("APPDATA", (dir / "appdata").string());
    env.set("QALVO_AGENT_CONFIG", std::nullopt);
    // Nothing listens on this port yet, so a window opened without serve_bridge or use_port finds
    // no agent rather than one that happens to run on the machine.
    env.set("AGENT_BIND_PORT", std::to_string(::testing_support::free_port()));
  }

  void TearDown() override {
    // The window goes before the bridge, so it is no longer there to ask for anything while the
    // server is taken down.
    window.reset();
    server.reset();
  }

  void use_port(unsigned short port) { env.set("AGENT_BIND_PORT", std::to_string(port)); }

  // The real bridge in front of the test's watcher, on the agent's port. A
  // stop request stops it as it stops the agent.
  void serve_bridge() {
    // Built from the same simulator addresses and company as the test checks, so the Status rows
    // can be compared with tally.url(), platform.url() and COMPANY.
    tally_agent::BridgeSettings s{"127.0.0.1", 0, tally.url(), platform.url(), COMPANY, std::nullopt, ""};
    // The stop callback looks up server through this when it is called, which is why it may be
    // written before the server exists. The handler refers to the current watcher, so the bridge
    // has to be taken down before a test replaces that watcher.
    handler = std::make_unique<tally_agent::Handler>(*watcher, s, [this] { server->stop(); });
    // Every request goes through *handler, so the handler has to outlive the server. A test that
    // serves a second bridge resets server first, because the assignment above destroys the
    // handler the old server would still call.
    server = std::make_unique<support::HttpServer>(
        [this](const support::ServerRequest& r) { return (*handler)(r); }, handler->server_options());
    server->start("127.0.0.1", 0);
    // With port 0 the number is known only once the server has started, so the environment is set
    // last.
    use_port(server->port());
  }

  // Opens the window on a log of the test's own and waits for its first
  // refresh to be shown.
  StatusWindow& open() {
    // The constructor has already asked for the first refresh, but its answer is shown on this
    // thread, inside qWaitFor's event loop. The log path set on the next line is therefore in
    // place before the log is read for it.
    window = std::make_unique<StatusWindow>();
    window->log_file = log;
    window->window()->show();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns a reference.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->_refreshes_done() >= 1; }, 15000));
    return *window;
  }

  // Asks for a refresh and waits until it has been shown.
  void refresh_now() {
    // Read before asking, so refreshes shown earlier do not count towards the wait.
    const int before = window->_refreshes_done();
    window->refresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->_refreshes_done() > before; }, 15000));
  }

  // at() throws for a row label that does not exist, so a misspelt or renamed row fails the test
  // instead of comparing as empty text.
  QString value(const QString& row) { return window->status_vals.at(row)->text(); }
  QString state() { return window->state_label->text(); }
  // The whole style sheet, not a bare colour, so tests look for the colour code inside it.
  QString state_colour() { return window->state_label->styleSheet(); }
  // Copies the three columns (voucher, result, detail) as text, so a list taken before a refresh
  // can still be compared after the tree's items have been replaced.
  std::vector<QStringList> rows() {
    std::vector<QStringList> found;
    for (int i = 0; i < window->tree->topLevelItemCount(); ++i) {
      const QTreeWidgetItem* item = window->tree->topLevelItem(i);
      found.push_back({item->text(0), item->text(1), item->text(2)});
    }
    return found;
  }

  ScopedEnv env;
  // Evaluated while the fixture is constructed, before SetUp runs, so it relies on the base class
  // having set dir in its own construction.
  std::filesystem::path log = dir / "agent.log";
  // Members are destroyed in reverse order: the window, then the server, then the handler the
  // server calls. Keep this order when adding to them.
  std::unique_ptr<tally_agent::Handler> handler;
  std::unique_ptr<support::HttpServer> server;
  std::unique_ptr<StatusWindow> window;
};

TEST_F(StatusWindowTest, NothingOnThePortShowsNotRunning) {
  // Built by hand instead of through open(), which waits for the first refresh: the "Checking…"
  // state below can be seen only before the event loop has run.
  window = std::make_unique<StatusWindow>();
  window->log_file = log;
  // The frame before the agent has answered.
  EXPECT_EQ(window->window()->windowTitle(), "Qalvo Tally Connector");
  EXPECT_EQ(window->window()->size(), QSize(820, 600));
  EXPECT_EQ(window->window()->minimumSize(), QSize(760, 560));
  EXPECT_FALSE(window->window()->windowIcon().availableSizes().isEmpty()) << "qalvo.ico not loaded";
  EXPECT_EQ(state(), "Checking…");
  EXPECT_FALSE(window->_running);
  QStringList tabs;
  for (int i = 0; i < window->notebook->count(); ++i) tabs << window->notebook->tabText(i);
  // The order matters to other tests, which select History as index 2 and Log as index 6.
  EXPECT_EQ(tabs, QStringList({"Status", "Activity", "History", "Settings", "Customers", "Item VAT", "Log"}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->_refreshes_done() >= 1; }, 15000));

  EXPECT_FALSE(window->_running);
  EXPECT_EQ(state(), "Not running");
  EXPECT_TRUE(state_colour().contains("#fca5a5"));
  EXPECT_EQ(window->action_btn->text(), "Start connector");
  EXPECT_EQ(window->hint->text(), "");
  // The count guards the loop below, which would pass without checking anything if the map were
  // empty.
  EXPECT_EQ(window->status_vals.size(), 11u);
  for (const auto& [name, label] : window->status_vals) EXPECT_EQ(label->text(), DASH) << name.toStdString();
  EXPECT_EQ(window->problem->text(), NOT_RUNNING_TEXT);
  EXPECT_EQ(window->tree->topLevelItemCount(), 0);
  EXPECT_EQ(window->log_text->toPlainText(), "No log file yet.");
  EXPECT_EQ(window->log_path_label->text().toStdString(), log.string());
}

TEST_F(StatusWindowTest, RunningAgentFillsTheTabsAndKeepsItsActivityOnceStopped) {
  MuscatTime muscat;
  set_vouchers({sim_voucher("ZRC-0001"), sim_voucher("ZRC-0002")});
  start(/*auto_send=*/true);
  watcher->pipeline.parties = with_seller();
  cycle();  // the baseline
  // The first two vouchers were there at the baseline, so they are recorded and not sent. Only
  // ZRC-0003 is new, hence one sent and three tracked further down.
  set_vouchers({sim_voucher("ZRC-0001"), sim_voucher("ZRC-0002"), sim_voucher("ZRC-0003")});
  cycle(5);  // sends ZRC-0003
  ASSERT_EQ(submissions("ZRC-0003"), 1);
  serve_bridge();
  ::testing_support::write_file(log, "agent started\n");

  open();
  EXPECT_TRUE(window->_running);
  EXPECT_EQ(state(), "Connected and sending");
  EXPECT_TRUE(state_colour().contains("#86efac"));
  EXPECT_EQ(window->action_btn->text(), "Stop connector");
  EXPECT_EQ(window->hint->text(), "Updates every 4 seconds");
  EXPECT_EQ(value("TallyPrime company"), QString::fromStdString(COMPANY));
  EXPECT_EQ(value("Tally gateway"), QString::fromStdString(tally.url()));
  EXPECT_EQ(value("Qalvo platform"), QString::fromStdString(platform.url()));
  // The send made with the key is the platform's word on it.
  EXPECT_EQ(value("API key"), "API key accepted");
  EXPECT_EQ(value("Checks every"), "5 seconds");
  EXPECT_EQ(value("Invoice numbers sent"), "ZRC-, ZRS-");
  EXPECT_EQ(value("Send automatically"), "yes");
  EXPECT_EQ(value("Sent this session"), "1");
  EXPECT_EQ(value("Held back"), "0");
  EXPECT_EQ(value("Invoices tracked"), "3");
  // The fixture's clock starts at midnight UTC on 1 June and cycle(5) moves it five seconds:
  // 00:00:05 UTC is 04:00:05 in Muscat.
  EXPECT_EQ(value("Last checked"), "1 Jun 2026 04:00:05");
  EXPECT_EQ(window->problem->text(), "");
  ASSERT_FALSE(rows().empty());
  // The newest activity comes first, so the send stands above the row the baseline left.
  EXPECT_EQ(rows().front()[0], "ZRC-0003");
  EXPECT_EQ(rows().front()[1], "Sent");
  EXPECT_EQ(window->log_text->toPlainText(), "agent started\n");

  // The agent stops: the window says so and keeps the last rows it had.
  const std::vector<QStringList> before = rows();
  server->stop();
  refresh_now();
  EXPECT_FALSE(window->_running);
  EXPECT_EQ(state(), "Not running");
  // The counters go back to the dash, because they describe a running session, while the Activity
  // rows stay as the last reply gave them.
  EXPECT_EQ(value("Sent this session"), DASH);
  EXPECT_EQ(window->problem->text(), NOT_RUNNING_TEXT);
  EXPECT_EQ(rows(), before);
}

TEST_F(StatusWindowTest, StateFollowsTheCompanyCheck) {
  // Before the watcher's first cycle: company_loaded is null.
  start(/*auto_send=*/false);
  // Served without a cycle on purpose: one cycle would settle the company check and the start-up
  // state would be gone.
  serve_bridge();
  open();
  EXPECT_EQ(state(), "Starting up");
  EXPECT_TRUE(state_colour().contains(CYAN));
  EXPECT_EQ(window->action_btn->text(), "Stop connector");
  EXPECT_EQ(value("Send automatically"), "no");
  EXPECT_EQ(value("Last checked"), "not yet");
  EXPECT_EQ(value("TallyPrime company"), QString::fromStdString(COMPANY));
  EXPECT_EQ(window->problem->text(), "");

  // TallyPrime open on another company.
  watcher->pipeline.gateway.company = "Another Company LLC";
  // The watcher has to run a cycle to notice the other company, and the window has to ask again to
  // hear of it. With either step left out, the header would still say "Starting up".
  cycle();
  refresh_now();
  EXPECT_EQ(state(), "Company 'Another Company LLC' is not loaded in TallyPrime");
  EXPECT_TRUE(state_colour().contains("#fcd34d"));
  EXPECT_TRUE(window->problem->text().startsWith("Needs attention: "))
      << window->problem->text().toStdString();
  EXPECT_TRUE(window->problem->text().contains("Another Company LLC"));
}

TEST_F(StatusWindowTest, RepliesNoAgentGivesAreShownSafely) {
  // The three counts differ on purpose. "failed" is 3 but "held" lists one voucher, and the window
  // is expected to show 1, so "Held back" comes from the list and not from the counter.
  const std::string watch =
      R"({"company_loaded": true, "poll_seconds": 7, "prefix": "INV-", "auto_send": true,
                                "sent": 2, "failed": 3, "tracked": 9, "last_poll": "2026-03-01T09:15:00Z",
                                "held": [{"voucher": "ZRC-1"}]})";
  MuscatTime muscat;
  struct Case {
    const char* name;
    Peer::Reply reply;
    bool running;
    // Left empty for cases that are not running, which leave the loop before any value is
    // compared.
    std::map<QString, QString> values;
  };
  // What a running agent's rows show when the reply has none of the fields. A key counts as
  // "stored" until a reply says otherwise, so a missing /status does not raise a false "NOT SET".
  const std::map<QString, QString> defaults = {
      {"TallyPrime company", DASH}, {"Tally gateway", DASH},       {"Qalvo platform", DASH},
      {"API key", "stored"},        {"Checks every", "– seconds"}, {"Invoice numbers sent", DASH},
      {"Send automatically", "no"}, {"Sent this session", "0"},    {"Held back", "0"},
      {"Invoices tracked", "0"},    {"Last checked", "not yet"}};
  // Starts from the defaults and changes just the rows /watch feeds. insert_or_assign is needed
  // because a plain insert would leave the default of an existing row in place.
  std::map<QString, QString> from_watch = defaults;
  from_watch.insert_or_assign("Checks every", "7 seconds");
  from_watch.insert_or_assign("Invoice numbers sent", "INV-");
  from_watch.insert_or_assign("Send automatically", "yes");
  from_watch.insert_or_assign("Sent this session", "2");
  from_watch.insert_or_assign("Held back", "1");
  from_watch.insert_or_assign("Invoices tracked", "9");
  // 09:15 UTC plus Muscat's four hours.
  from_watch.insert_or_assign("Last checked", "1 Mar 2026 13:15:00");
  // Adds what /status says to the /watch rows. That reply gives the gateway as an empty text, and
  // its row keeps the dash, so empty is shown like missing.
  std::map<QString, QString> key_unset = from_watch;
  key_unset.insert_or_assign("API key", "NOT SET");
  key_unset.insert_or_assign("TallyPrime company", "Al Noor & Sons LLC");

  // A body that is not JSON at all still counts as a running agent with nothing to say, whereas
  // JSON cut off in the middle, such as {"sent": with no value, counts as no agent. Both come with
  // status 200, so the status alone does not decide.
  const std::vector<Case> cases = {
      {"a page that is not JSON counts as an empty reply",
       [](const support::ServerRequest&) { return reply(200, "<html>hello</html>"); }, true, defaults},
      {"an error status is no agent",
       [](const support::ServerRequest&) { return reply(500, "{}"); },
       false,
       {}},
      {"broken JSON is no agent",
       [](const support::ServerRequest&) { return reply(200, "{\"sent\": "); },
       false,
       {}},
      {"a /status slower than the time-out leaves its rows empty",
       [&](const support::ServerRequest& r) {
         // Only /status is late. Its reply would set the key to "NOT SET" and the company to "X",
         // so finding "stored" and a dash instead shows that the window gave up waiting and still
         // used /watch.
         if (r.target == "/status") std::this_thread::sleep_for(std::chrono::milliseconds(5500));
         return reply(200, r.target == "/watch" ? watch : R"({"company": "X", "api_key_set": false})");
       },
       true, from_watch},
      {"a key that is not set",
       [&](const support::ServerRequest& r) {
         return reply(200, r.target == "/watch" ? watch : R"({"company": "Al Noor & Sons LLC", "gateway": "",
                                                      "api_key_set": false})");
       },
       true, key_unset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.reply);
    use_port(peer.port());
    open();
    EXPECT_EQ(window->_running, c.running);
    if (!c.running) {
      EXPECT_EQ(state(), "Not running");
      continue;
    }
    EXPECT_EQ(window->action_btn->text(), "Stop connector");
    EXPECT_NE(state(), "Not running");
    for (const auto& [row, expected] : c.values) EXPECT_EQ(value(row), expected) << row.toStdString();
    // The peer ends with this pass of the loop, so the window that asks it is closed first.
    window.reset();
  }
}

TEST_F(StatusWindowTest, ActivityRowsAreCutToSixtyAndTheirDetailToThreeHundredCharacters) {
  // Arabic text: the cut counts characters, not bytes.
  std::string long_error;
  // Each of the 300 Arabic letters takes two bytes in UTF-8. A cut at 300 bytes would leave 150
  // letters, and a cut one character too late would let the X through.
  for (int i = 0; i < 301; ++i) long_error += i < 300 ? "ب" : "X";
  ordered_json recent = ordered_json::array();
  // The first four entries differ in what they carry: sent with a text, held with a stage, held
  // with an empty stage, and held with no voucher. An empty or missing stage is shown as "held".
  recent.push_back({{"voucher", "ZRC-0001"}, {"ok", true}, {"error", "automatic sending is off"}});
  recent.push_back({{"voucher", "ZRC-0002"}, {"ok", false}, {"stage", "validate"}, {"error", long_error}});
  recent.push_back({{"voucher", "ZRC-0003"}, {"ok", false}, {"stage", ""}});
  recent.push_back({{"ok", false}});
  // Adds 61 entries to the four above, 65 in all. The number in each name equals its position in
  // the list, so the last row kept, at index 59, has to be INV-59.
  for (int i = 4; i < 65; ++i) recent.push_back({{"voucher", "INV-" + std::to_string(i)}, {"ok", false}});
  const std::string body = ordered_json{{"company_loaded", true}, {"recent", recent}}.dump();
  Peer peer([&](const support::ServerRequest&) { return reply(200, body); });
  use_port(peer.port());
  open();

  const std::vector<QStringList> found = rows();
  // ASSERT, because the lines below index into the list and would read past its end if rows were
  // missing.
  ASSERT_EQ(found.size(), 60u);
  EXPECT_EQ(found[0], QStringList({"ZRC-0001", "sent", "automatic sending is off"}));
  EXPECT_EQ(found[1][1], "validate");
  EXPECT_EQ(found[1][2], QString(300, QChar(0x628)));
  EXPECT_EQ(found[2], QStringList({"ZRC-0003", "held", ""}));
  EXPECT_EQ(found[3], QStringList({"", "held", ""}));
  EXPECT_EQ(found[59][0], "INV-59");
}

TEST_F(StatusWindowTest, LogShowsItsLastFourHundredLines) {
  std::string lines;
  // Odd lines end in CR LF and even ones in LF, to show that both are displayed as a plain line
  // feed.
  for (int i = 1; i <= 401; ++i) lines += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  std::string last_400;
  // Starts at 2: of 401 lines, the first has to drop out.
  for (int i = 2; i <= 401; ++i) last_400 += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string shown;
  };
  // A log larger than what the tab reads of its end: the line the read
  // starts in is left out, the 400 long lines after it shown whole.
  std::string long_log = std::string(LOG_TAIL_BYTES + 10, 'x') + "\n";
  // The 400 lines come to about 801 thousand bytes, less than LOG_TAIL_BYTES (1,048,576). The read
  // therefore starts inside the long run of x, and all 400 lines after it fit in what is read.
  std::string long_last_400;
  for (int i = 1; i <= 400; ++i) {
    // The letter changes from line to line and the number stands at the end, so a line that is
    // cut, lost or out of place shows up in the comparison.
    std::string line = std::string(2000, static_cast<char>('a' + i % 26)) + std::to_string(i) + "\n";
    long_log += line;
    long_last_400 += line;
  }
  const std::vector<Case> cases = {
      {"401 lines", lines, last_400},
      {"more than the end that is read", long_log, long_last_400},
      {"a last line without its end", std::string("first\nlast"), "first\nlast"},
      {"bytes that are not UTF-8", std::string("caf\xe9\n"), "caf\xef\xbf\xbd\n"},
      {"empty", std::string(), "Nothing logged yet."},
      {"missing", std::nullopt, "No log file yet."},
  };
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a file, so the "missing" case does not see the previous one's
    // content. Removing a file that is not there is no error.
    std::filesystem::remove(log);
    if (c.content) ::testing_support::write_file(log, *c.content);
    // Called directly, and no event loop runs between here and the comparison, so no timed refresh
    // can come in between.
    window->_load_log();
    EXPECT_EQ(window->log_text->toPlainText().toStdString(), c.shown);
  }
}

TEST_F(StatusWindowTest, LogFollowsTheEndOnlyForAReaderAtTheEnd) {
  open();
  // The Log tab is brought to the front so that its text area is laid out and its scroll bar has a
  // range.
  window->notebook->setCurrentIndex(6);
  std::string content;
  for (int i = 1; i <= 300; ++i) content += "line " + std::to_string(i) + "\n";
  ::testing_support::write_file(log, content);
  window->_load_log();
  QScrollBar* bar = window->log_text->verticalScrollBar();
  // Without a range, value and maximum would both be 0 and every check for "at the end" below
  // would pass on its own.
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum()) << "a reader at the end stays there";

  // At the end, new lines are followed.
  content += "line 301\n";
  ::testing_support::write_file(log, content);
  window->_load_log();
  EXPECT_EQ(bar->value(), bar->maximum());

  // Scrolled up, the reader is left where they are.
  bar->setValue(10);
  content += "line 302\n";
  ::testing_support::write_file(log, content);
  window->_load_log();
  EXPECT_TRUE(window->log_text->toPlainText().endsWith("line 302\n"));
  // The text is loaded anew each time, so the position has to be put back: staying at 10 is the
  // result of that, not of the text being left alone.
  EXPECT_EQ(bar->value(), 10);
}

TEST_F(StatusWindowTest, RefreshesNeverOverlap) {
  Peer peer([](const support::ServerRequest&) {
    // Slow enough for a second refresh to overlap the first if it were let through, and short
    // enough that two refreshes of two requests, about 1.2 seconds, end before the four-second
    // timer adds a third.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return reply(200, R"({"company_loaded": true})");
  });
  use_port(peer.port());
  // Not open(), which would wait until the first refresh is over: the five calls below have to
  // arrive while it is still running.
  window = std::make_unique<StatusWindow>();
  window->log_file = log;
  // Asked for while the first one runs: they become one more refresh.
  for (int i = 0; i < 5; ++i) window->refresh();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return window->_refreshes_done() >= 2 && !window->_refresh_pending(); }, 15000));
  // Within one refresh /watch and /status are asked one after the other, so even a single refresh
  // never has two requests open.
  EXPECT_EQ(peer.most_at_once(), 1);
  // The first refresh plus one for the five calls together. Queuing each call would give six.
  EXPECT_EQ(window->_refreshes_done(), 2);
  EXPECT_EQ(state(), "Connected and watching");
}

TEST_F(StatusWindowTest, StopAndStartTheRealAgent) {
  testing_support::BoxRecorder boxes;  // "Stop the connector?" is answered Yes
  start();
  serve_bridge();
  // Kept because the server is reset before the agent is started, which has to come up on the same
  // port.
  const unsigned short port = server->port();
  open();
  ASSERT_EQ(window->action_btn->text(), "Stop connector");

  // Stop: the hint at once, "Not running" once the follow-up refresh has looked.
  window->action_btn->click();
  // Read before the event loop runs again, so this is the text the click itself set and not one a
  // refresh brought.
  EXPECT_EQ(window->hint->text(), "Stopping…");
  ASSERT_TRUE(QTest::qWaitFor([&] { return state() == "Not running"; }, 15000));
  EXPECT_EQ(window->action_btn->text(), "Start connector");
  EXPECT_EQ(window->hint->text(), "");
  // Lets go of the port, which the agent process is about to bind.
  server.reset();

  // Start: the built agent comes up on the same port, with this test's
  // data folder and simulators.
  env.set("TALLY_URL", tally.url());
  env.set("TALLY_COMPANY", COMPANY);
  env.set("QALVO_PLATFORM", platform.url());
  env.set("QALVO_API_KEY", KEY);
  // With no setting for it, automatic sending is off, and the header waited for below says so.
  env.set("QALVO_AUTOSEND", std::nullopt);
  env.set("AGENT_BIND_HOST", std::nullopt);
  // Stops the started process however the test ends. A failed ASSERT returns early, and without
  // this the agent would go on running after the test.
  struct StopAgent {
    unsigned short port;
    ~StopAgent() {
      support::HttpRequest request;
      request.method = "POST";
      request.url = "http://127.0.0.1:" + std::to_string(port) + "/shutdown";
      request.timeout_seconds = 5;
      // In the normal course the agent has already been stopped and the call fails. An exception
      // leaving a destructor would end the whole test program, so it is dropped here.
      try {
        support::http_request(request);
      } catch (const std::exception&) {
      }
    }
  } stop_agent{port};
  window->action_btn->click();
  EXPECT_EQ(window->hint->text(), "Starting…");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // Asks again as soon as the last refresh is over rather than waiting for the four-second
        // timer. The check keeps the repeated polling from piling up requests.
        if (!window->_refresh_pending()) window->refresh();
        return state() == "Watching - automatic sending is off";
      },
      30000))
      << state().toStdString();
  EXPECT_EQ(window->action_btn->text(), "Stop connector");
  EXPECT_EQ(value("TallyPrime company"), QString::fromStdString(COMPANY));
  // Shows that the process really used the data folder this test gave it.
  EXPECT_TRUE(std::filesystem::exists(dir / "appdata" / "Qalvo" / "TallyAgent" / ".agent.lock"));

  window->action_btn->click();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        if (!window->_refresh_pending()) window->refresh();
        return state() == "Not running";
      },
      30000));
}

// Reads the four text columns. The fifth, index 4, holds the action button as a widget, so it has
// no text to compare.
std::vector<QStringList> held_rows(StatusWindow& window) {
  std::vector<QStringList> found;
  for (int i = 0; i < window.held_tree->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = window.held_tree->topLevelItem(i);
    found.push_back({item->text(0), item->text(1), item->text(2), item->text(3)});
  }
  return found;
}

TEST_F(StatusWindowTest, HeldBackListsEachHeldVoucherOnceAndSurvivesARestart) {
  MuscatTime muscat;
  set_vouchers({sim_voucher("ZRC-0001")});
  start(/*auto_send=*/true);
  watcher->pipeline.parties = with_seller();
  cycle();  // the baseline
  // Marked zero-rated by mistake, the item leaves out the VAT of this
  // sale: held with the VAT check, retried with the same message.
  watcher->pipeline.items = {
      ordered_json::parse(R"({"items": {"Rebar": {"category": "zero", "exemption_code": "VATZR-OM-01"}}})")};
  set_vouchers({sim_voucher("ZRC-0001"), sim_voucher("ZRC-0002")});
  // Three tries of the same voucher: the first at 5 seconds, then one after each wait of 61
  // seconds, which is long enough for a retry to be due.
  cycle(5);
  cycle(61);
  cycle(61);
  ASSERT_EQ(entry("ZRC-0002")["attempts"], 3);
  serve_bridge();
  open();

  const QString vat = QStringLiteral(
      "VAT in the invoice (0.000) differs from the VAT posted in TallyPrime (5.000) - check the VAT "
      "treatment "
      "of Rebar in the Item VAT tab");
  EXPECT_EQ(value("Held back"), "1") << "one voucher, however often it was tried";
  EXPECT_EQ(held_rows(*window),
            (std::vector<QStringList>{{"ZRC-0002", vat, "Item VAT tab", "1 Jun 2026 04:00:05"}}))
      << "held since its first try";
  // 5 + 61 + 61 is 127 seconds, or two minutes and seven seconds after the clock's start, while
  // the held row keeps the time of the first try.
  EXPECT_EQ(value("Last checked"), "1 Jun 2026 04:02:07");
  std::vector<QStringList> expected = {{"ZRC-0002", "Not sent - needs correcting", vat},
                                       {"baselined 1 existing voucher(s)", "Recorded, not sent", ""}};
  EXPECT_EQ(rows(), expected) << "a retry with the same message adds no row";

  // The restart a saved customer or item asks for: the list is read from
  // the state file, so it is all still there.
  window.reset();
  // The old bridge refers to the first watcher, so it is closed before start sets up the next.
  server.reset();
  start(/*auto_send=*/true);
  serve_bridge();
  open();
  EXPECT_EQ(value("Held back"), "1");
  EXPECT_EQ(held_rows(*window).size(), 1u);
  EXPECT_EQ(held_rows(*window)[0][0], "ZRC-0002");
  // The activity list belongs to the session and starts empty again, unlike the held vouchers.
  EXPECT_TRUE(rows().empty());
}

TEST_F(StatusWindowTest, HeaderSaysWhatStopsSendingInOrder) {
  // A port that was just in use and is now closed refuses at once, so the gateway check fails
  // without waiting for a time-out.
  platform_sim::PlatformSim down;  // started and stopped: its port refuses connections
  down.start();
  const std::string dead_url = "http://127.0.0.1:" + std::to_string(down.port());
  down.stop();
  struct Case {
    const char* what;
    std::function<void(StatusWindowTest&)> arrange;
    QString header;
    const char* colour;
    bool checklist;
  };
  // Several cases leave more than one thing in the way, and the header has to name the first. With
  // no key and automatic sending off, for example, it speaks of the key.
  const std::vector<Case> cases = {
      {"TallyPrime not running", [&](StatusWindowTest& t) { t.watcher->pipeline.gateway.url = dead_url; },
       QString::fromStdString("TallyPrime is not running or its gateway is off at " + dead_url), "#fcd34d",
       true},
      {"company not loaded",
       [](StatusWindowTest& t) { t.watcher->pipeline.gateway.company = "Another Company LLC"; },
       "Company 'Another Company LLC' is not loaded in TallyPrime", "#fcd34d", true},
      {"first start: no key, automatic sending off",
       [](StatusWindowTest& t) {
         // The key and the sending switch are taken up at start, so this case starts the agent a
         // second time and has to give it the seller's entry again.
         t.key = "";
         t.start(/*auto_send=*/false);
         t.watcher->pipeline.parties = with_seller();
       },
       "No API key - enter it in Settings", "#fcd34d", true},
      {"the platform refuses the key",
       [](StatusWindowTest& t) {
         t.platform.set_api_keys({"another-key"});
         // The key was accepted by the check made earlier in the loop. A new voucher makes the
         // agent use it again on the next cycle, and that refusal is what the header reports.
         t.set_vouchers({sim_voucher("ZRC-0001"), sim_voucher("ZRC-0002")});
       },
       "The platform refused the API key - check it in Settings", "#fcd34d", true},
      {"automatic sending off",
       [](StatusWindowTest& t) {
         t.start(/*auto_send=*/false);
         t.watcher->pipeline.parties = with_seller();
       },
       "Watching - automatic sending is off", "#fcd34d", true},
      {"no seller entry in Customers", [](StatusWindowTest& t) { t.watcher->pipeline.parties = {}; },
       "Your company's details are missing in Customers", "#fcd34d", true},
      {"nothing in the way", [](StatusWindowTest&) {}, "Connected and sending", "#86efac", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without the old state the first cycle is a baseline again, so no case sees the vouchers or
    // results of the one before.
    remove_state();
    // Earlier cases may have emptied the key or changed what the platform accepts, so both are set
    // back before start.
    key = KEY;
    platform.set_api_keys({KEY});
    set_vouchers({sim_voucher("ZRC-0001")});
    start(/*auto_send=*/true);
    watcher->pipeline.parties = with_seller();
    cycle();                       // the baseline
    check_key_when_due(*watcher);  // as the agent's key check does at start
    c.arrange(*this);
    // Lets the watcher meet the arranged condition. Before this cycle it still holds the results
    // of the good start.
    cycle(5);
    serve_bridge();
    open();
    EXPECT_EQ(state(), c.header);
    EXPECT_TRUE(state_colour().contains(c.colour)) << state_colour().toStdString();
    EXPECT_EQ(window->checklist->isVisibleTo(window->window()), c.checklist);
    if (c.checklist) {
      // The character code of the cross that marks an open item. Settled items carry the tick,
      // code 10003.
      EXPECT_TRUE(window->checklist->text().contains("&#10007;"));
    }
    // Invoices go out without the seller's entry: advice, not a blocker.
    if (std::string(c.what) == "no seller entry in Customers") {
      EXPECT_TRUE(window->checklist->text().contains("Advised (invoices are sent without it)"));
      EXPECT_FALSE(window->checklist->text().contains("Before invoices can be sent"));
      EXPECT_TRUE(window->checklist->text().contains("&#10003; API key accepted"));
    }
    window.reset();
    server.reset();
  }
}

// "Send again" is offered once the platform's list shows the invoice
// missing; "Send" for a voucher detected while sending was off.
TEST_F(StatusWindowTest, HeldRowsOfferTheirActions) {
  set_vouchers({sim_voucher("ZRC-0001")});
  start(/*auto_send=*/true);
  watcher->pipeline.parties = with_seller();
  cycle();
  // The connection breaks during the send, so the agent cannot know whether the invoice arrived
  // and does not simply try again.
  platform.set_fault("/invoices", platform_sim::Fault::close_connection());
  set_vouchers({sim_voucher("ZRC-0001"), sim_voucher("ZRC-0002")});
  cycle(5);
  ASSERT_EQ(entry("ZRC-0002")["error"], tally_agent::INTERRUPTED_TEXT);
  platform.clear_faults();
  // Other vouchers' transactions from before and well after: the list
  // shows ZRC-0002 missing once ten minutes have passed.
  for (const auto& [id, at] :
       {std::pair{"t-1", "2026-05-31T20:00:00Z"}, std::pair{"t-2", "2026-06-01T01:00:00Z"}})
    platform.add_transaction(
        {{"id", id}, {"created_at", at}, {"metadata", {{"source_voucher_number", "X"}}}});
  // Fifteen minutes, past the ten that have to go by before a voucher missing from the list counts
  // as not received.
  now += 900;
  tally_agent::settle_interrupted(*watcher);
  serve_bridge();
  testing_support::BoxRecorder boxes;
  open();
  ASSERT_EQ(held_rows(*window).size(), 1u);
  // The action button sits in column 4 as a widget of its own, so it is fetched through the tree
  // and not from the item's text.
  auto* again =
      qobject_cast<QPushButton*>(window->held_tree->itemWidget(window->held_tree->topLevelItem(0), 4));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->text(), "Send again");

  boxes.answer = false;  // asked first; No sends nothing
  again->click();
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].title, "Send again");
  // The one submission is the interrupted send from before, so the No added none.
  EXPECT_EQ(submissions("ZRC-0002"), 1);

  boxes.answer = true;
  again->click();
  // Three boxes in all: the question answered No, the question answered Yes, and the message with
  // the result.
  ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.boxes.size() == 3; }, 15000));
  EXPECT_EQ(boxes.boxes[2].text, "ZRC-0002 was sent.");
  EXPECT_EQ(submissions("ZRC-0002"), 2);
  // Needs a wait of its own, because the refresh that clears the row comes after the result has
  // been announced.
  ASSERT_TRUE(QTest::qWaitFor([&] { return value("Held back") == "0"; }, 15000));
}

TEST_F(StatusWindowTest, StopAsksFirstAndADeclinedRestartStaysInTheFooter) {
  start();
  serve_bridge();
  testing_support::BoxRecorder boxes;
  open();
  boxes.answer = false;
  window->action_btn->click();
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].title, "Stop connector");
  EXPECT_EQ(boxes.boxes[0].text, "Stop the connector? Nothing is sent to Qalvo until it is started again.");
  // Asks the bridge again, so the check below rests on a fresh answer and not on what the window
  // knew before the click.
  refresh_now();
  EXPECT_TRUE(window->_running) << "No leaves the connector running";

  // Settings saved while it runs: a restart is offered; after a No the
  // footer says one is due.
  window->_offer_restart("Settings saved.");
  ASSERT_EQ(boxes.boxes.size(), 2u);
  EXPECT_EQ(boxes.boxes[1].text,
            "Settings saved.\n\nThe connector needs to restart to use them. Restart now?");
  EXPECT_EQ(window->hint->text(), "Restart the connector to use the saved changes.");
  // A refresh normally writes "Updates every 4 seconds" into the footer while the agent runs. The
  // reminder has to outlast that.
  refresh_now();
  EXPECT_EQ(window->hint->text(), "Restart the connector to use the saved changes.");
}

// At the size it opens with, the window shows the first-run checklist
// whole, also with every item still open and an attention text above it.
TEST_F(StatusWindowTest, DefaultSizeShowsTheWholeChecklist) {
  platform_sim::PlatformSim down;  // started and stopped: its port refuses connections
  down.start();
  const std::string dead_url = "http://127.0.0.1:" + std::to_string(down.port());
  down.stop();
  // No key, sending off, an unreachable gateway and no seller's entry: together they leave every
  // item of the checklist open, which makes it as tall as it gets.
  key = "";
  start(/*auto_send=*/false);
  watcher->pipeline.gateway.url = dead_url;
  cycle(2);
  serve_bridge();
  open();
  ASSERT_TRUE(window->checklist->isVisibleTo(window->window()));
  ASSERT_FALSE(window->problem->text().isEmpty());
  // Lets Qt finish the layout for the texts just set. The positions and heights measured below
  // would otherwise be stale.
  QApplication::processEvents();
  QWidget* page = window->notebook->currentWidget();
  // The label's rectangle in the page's own coordinates, so it can be compared with the page's
  // rectangle.
  const QRect list(window->checklist->mapTo(page, QPoint(0, 0)), window->checklist->size());
  EXPECT_TRUE(page->rect().contains(list))
      << "checklist " << list.top() << ".." << list.bottom() << " in a page of " << page->height();
  // A label squeezed by its layout would still lie inside the page but lose lines. The height its
  // wrapped text needs at this width rules that out.
  EXPECT_GE(window->checklist->height(), window->checklist->heightForWidth(window->checklist->width()))
      << "every line of it";
  const QScreen* screen = window->window()->screen();
  // The frame includes the title bar, which also has to fit on the screen.
  EXPECT_LE(window->window()->frameGeometry().height(), screen->availableGeometry().height());
}

// "Refresh" reads every tab afresh: the data files edited elsewhere, the
// history, and the settings unless the clerk is changing them.
TEST_F(StatusWindowTest, RefreshReadsEveryTabAfresh) {
  start();
  serve_bridge();
  open();
  QPushButton* refresh_button = nullptr;
  // The window offers no member for this button, so it is found by its caption.
  for (QPushButton* button : window->window()->findChildren<QPushButton*>())
    if (button->text() == "Refresh") refresh_button = button;
  ASSERT_NE(refresh_button, nullptr);

  std::filesystem::create_directories(data_file_locator()("parties.json").parent_path());
  std::filesystem::create_directories(window->settings_form->path.parent_path());
  ::testing_support::write_file(data_file_locator()("parties.json"),
                                R"({"buyers": {"Gulf Trading LLC": {"country": "OM"}}})");
  ::testing_support::write_file(data_file_locator()("items.json"),
                                R"({"items": {"Tea": {"category": "standard"}}, "units": {"CTN": "BX"}})");
  const std::filesystem::path settings = window->settings_form->path;
  ::testing_support::write_file(settings, "tally:\n  company: Changed By Hand\n");
  refresh_button->click();
  // Checked straight after the click without waiting: these tabs are read during the click itself,
  // and only the agent's answer comes later.
  ASSERT_EQ(window->editors->parties_table->topLevelItemCount(), 1);
  EXPECT_EQ(window->editors->parties_table->topLevelItem(0)->text(0), "Gulf Trading LLC");
  EXPECT_EQ(window->editors->items_table->topLevelItemCount(), 1);
  EXPECT_EQ(window->editors->units_table->topLevelItemCount(), 1);
  EXPECT_EQ(window->settings_form->company->text(), "Changed By Hand");

  // What the clerk is typing in Settings is not thrown away.
  window->settings_form->poll->setText("9");
  ::testing_support::write_file(settings, "tally:\n  company: Changed Again\n");
  refresh_button->click();
  EXPECT_EQ(window->settings_form->poll->text(), "9");
  // One changed field protects the whole form. The company was not touched by hand, yet it keeps
  // its old value too.
  EXPECT_EQ(window->settings_form->company->text(), "Changed By Hand");
}

// The History tab's last columns can be scrolled to at the window's size.
TEST_F(StatusWindowTest, HistoryLastColumnsAreReachable) {
  start();
  serve_bridge();
  open();
  ASSERT_EQ(window->notebook->tabText(2), "History");
  window->notebook->setCurrentIndex(2);
  // Lets the tab be laid out first, since the scroll bar's maximum is not right before the table
  // has its size.
  QApplication::processEvents();
  QTreeWidget* table = window->history->table;
  const int last = table->columnCount() - 1;
  QScrollBar* across = table->horizontalScrollBar();
  across->setValue(across->maximum());
  QApplication::processEvents();
  // Measured from the visible area's left edge after scrolling. A negative value would mean that
  // the column starts to the left of what can be seen.
  const int left = table->header()->sectionViewportPosition(last);
  EXPECT_GE(left, 0);
  EXPECT_LT(left + 60, table->viewport()->width()) << "the last column's heading is in view";
}

}  // namespace
}  // namespace agent_ui
