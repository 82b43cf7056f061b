// The History tab on Qt's offscreen platform against a real bridge in this
// process, whose watcher decided over both simulators and was started
// again on its database.
#include "agent_ui/history_tab.h"

#include "agent_ui/agent_bridge_fixture.h"
#include "support/http_client.h"
#include "tally_agent/clock.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace agent_ui {
namespace {

using namespace tally_agent::testing_fixture;
using nlohmann::ordered_json;
using ::testing_support::ScopedEnv;

// Spelled in escapes so the source stays ASCII; QString::fromStdString() below takes the bytes as
// UTF-8.
const std::string ARABIC = "\u0645\u0624\u0633\u0633\u0629 \u0627\u0644\u0646\u0648\u0631";

// Puts the window over a live watcher and bridge. A test first makes decisions, then calls
// serve_bridge(), then open_history(), because switching to the tab is what sends the first
// request.
class HistoryTabTest : public testing_support::WindowOverAgent {
 public:
  // ZRC-0001 sent, ZRC-0002 held without a key, ZRS-0003 sent to an Arabic
  // name; then the agent starts again on its database.
  void decide_and_restart() {
    start(/*auto_send=*/true);
    cycle();
    set_vouchers({sim_voucher("ZRC-0001", "100.000")});
    cycle(5);
    // With the key emptied, ZRC-0002 is held in this cycle; the key comes back before ZRS-0003
    // appears, so that one can be sent.
    key = "";
    set_vouchers({sim_voucher("ZRC-0001", "100.000"), sim_voucher("ZRC-0002", "250.500", OTHER_BUYER)});
    cycle(5);
    key = KEY;
    set_vouchers({sim_voucher("ZRC-0001", "100.000"), sim_voucher("ZRC-0002", "250.500", OTHER_BUYER),
                  sim_voucher("ZRS-0003", "40.000", ARABIC)});
    cycle(5);
    // The first watcher is gone before the second starts, so the rows the tests read cannot come
    // from its memory, only from what it saved.
    watcher.reset();
    start(/*auto_send=*/true);
  }

  // The window on its History tab, once the first page is shown.
  HistoryTab& open_history() {
    window = std::make_unique<StatusWindow>();
    window->log_file = dir / "agent.log";
    window->window()->show();
    HistoryTab& tab = *window->history;
    EXPECT_EQ(tab.loads_done, 0) << "nothing is asked before the tab is shown";
    // Index 2 is the History tab. Selecting it starts the first load, which wait_for_load(0) sees
    // as the count going from 0 to 1.
    window->notebook->setCurrentIndex(2);
    wait_for_load(0);
    return tab;
  }

  // Runs the event loop until loads_done passes `before`, for at most 15 seconds. Take the count
  // before the action that starts the load, or a finished load may be missed. A timeout ends only
  // this helper, and the calling test goes on with the failure recorded.
  void wait_for_load(int before) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->history->loads_done > before; }, 15000));
  }

  // The text of each cell, in the order the rows stand in the table, so the tests compare what the
  // clerk reads.
  std::vector<QStringList> shown() {
    std::vector<QStringList> rows;
    QTreeWidget* table = window->history->table;
    for (int i = 0; i < table->topLevelItemCount(); ++i) {
      QStringList row;
      for (int column = 0; column < table->columnCount(); ++column)
        row << table->topLevelItem(i)->text(column);
      rows.push_back(row);
    }
    return rows;
  }

  // Asks the bridge directly, past the window, to have an independent answer to compare with. The
  // server must be running already, since its port goes into the address.
  std::string get(const std::string& target) {
    support::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(server->port()) + target;
    return support::http_request(request).body;
  }
};

TEST_F(HistoryTabTest, ShowsEveryDecisionAfterARestartAndFiltersAndSearchesIt) {
  decide_and_restart();
  serve_bridge();
  HistoryTab& tab = open_history();

  std::vector<QStringList> rows = shown();
  // Newest first: ZRS-0003, ZRC-0002, ZRC-0001, then an older row that was recorded but not sent.
  ASSERT_EQ(rows.size(), 4u);
  // The transaction id is known only at run time, so it is taken from the bridge's own answer.
  const QString txn = QString::fromStdString(
      ordered_json::parse(get("/history?q=ZRC-0001"))["rows"][0]["transaction_id"].get<std::string>());
  EXPECT_FALSE(txn.isEmpty());
  EXPECT_EQ(rows[2], (QStringList{QString::fromStdString(tally_agent::local_sortable(START + 5)), "ZRC-0001",
                                  "OM Tax Invoice", QString::fromStdString(BUYER), "105.000", "5.000", "Sent",
                                  txn, ""}));
  EXPECT_EQ(rows[1][1], "ZRC-0002");
  // 250.500 plus 5% VAT (12.525) is 263.025, shown with three decimals.
  EXPECT_EQ(rows[1][4], "263.025");
  EXPECT_EQ(rows[1][6], "Not sent - needs correcting");
  EXPECT_TRUE(rows[1][8].contains("correct it on the Settings tab")) << rows[1][8].toStdString();
  EXPECT_EQ(rows[0][3], QString::fromStdString(ARABIC));
  EXPECT_EQ(tab.table->topLevelItem(0)->textAlignment(3) & Qt::AlignRight, Qt::AlignRight)
      << "an Arabic name reads from the right";
  EXPECT_EQ(rows[3][6], "Recorded, not sent");

  // The result filter lists the bridge's words.
  const int sent = tab.result_box->findText("Sent");
  // findText() gives -1 for a missing word, and index 0 is the choice that filters nothing, so a
  // real result must lie above 0.
  ASSERT_GT(sent, 0);
  EXPECT_GT(tab.result_box->findText("Not sent - duplicate number"), 0);
  tab.result_box->setCurrentIndex(sent);
  // setCurrentIndex() does not emit activated(), which Qt keeps for a choice made by the user, so
  // the test emits it.
  emit tab.result_box->activated(sent);
  wait_for_load(1);
  ASSERT_EQ(shown().size(), 2u);
  EXPECT_EQ(shown()[0][1], "ZRS-0003");
  EXPECT_EQ(shown()[1][1], "ZRC-0001");

  // No activated() this time: the cleared result filter takes effect with the load that Return
  // starts.
  tab.result_box->setCurrentIndex(0);
  tab.search_edit->setText("0002");
  const int before = tab.loads_done;
  QTest::keyClick(tab.search_edit, Qt::Key_Return);
  wait_for_load(before);
  ASSERT_EQ(shown().size(), 1u);
  EXPECT_EQ(shown()[0][1], "ZRC-0002");

  // Another day: nothing.
  tab.search_edit->clear();
  // Search and result are both cleared by now, so only the day can empty the table. The count is
  // read just before the box is ticked, to wait for the load that the tick starts.
  tab.day_edit->setDate(QDate(2020, 1, 1));
  const int before_day = tab.loads_done;
  tab.day_check->setChecked(true);
  wait_for_load(before_day);
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(tab.note->text(), "Nothing kept for this choice.");
}

TEST_F(HistoryTabTest, ShowsOlderPagesBelowTheFirst) {
  start(/*auto_send=*/true);
  {
    // The records go straight into the watcher's state, so its lock is held; the braces release it
    // before the bridge is served.
    std::lock_guard lock(watcher->_state_lock);
    for (int i = 1; i <= 55; ++i)
      watcher->state.record({{"voucher", "ZRC-" + std::to_string(i)},
                             {"ok", true},
                             {"stage", "send"},
                             {"at", tally_agent::utc_timestamp(START + i)}});
    ASSERT_TRUE(tally_agent::save_state(*watcher));
  }
  serve_bridge();
  HistoryTab& tab = open_history();
  // 55 records make a full page of 50 and a second one of 5, which ends with the oldest, ZRC-1.
  ASSERT_EQ(shown().size(), 50u);
  EXPECT_EQ(shown()[0][1], "ZRC-55");
  ASSERT_TRUE(tab.older_btn->isEnabled());
  QTest::mouseClick(tab.older_btn, Qt::LeftButton);
  wait_for_load(1);
  ASSERT_EQ(shown().size(), 55u);
  EXPECT_EQ(shown()[54][1], "ZRC-1");
  EXPECT_FALSE(tab.older_btn->isEnabled());
}

TEST_F(HistoryTabTest, ExportWritesTheAgentsCsvWhereTheClerkSays) {
  decide_and_restart();
  serve_bridge();
  HistoryTab& tab = open_history();
  agent_ui::testing_support::BoxRecorder boxes;
  const std::filesystem::path file = dir / "chosen" / "history.csv";
  std::filesystem::create_directories(file.parent_path());
  // The dialog function is swapped for one that answers at once with a path, and put back after
  // the export.
  SaveFileFunction saved = save_file_dialog();
  QString suggested;
  save_file_dialog() = [&](QWidget*, const QString&, const QString& name, const QString&) {
    suggested = name;
    return QString::fromStdString(file.string());
  };
  // The table is not loaded again here, yet the export must follow the box as it is set now, which
  // the comparison with result=sent proves.
  tab.result_box->setCurrentIndex(tab.result_box->findText("Sent"));
  QTest::mouseClick(tab.export_btn, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return tab.exports_done > 0; }, 15000));
  save_file_dialog() = saved;

  EXPECT_TRUE(suggested.endsWith("history.csv"));
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string csv = bytes.str();
  EXPECT_EQ(csv, get("/history.csv?result=sent")) << "the agent's own bytes, BOM and all";
  EXPECT_EQ(csv.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(csv.find(ARABIC), std::string::npos);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].kind, BoxKind::information);

  // Cancelled: nothing asked, nothing written.
  save_file_dialog() = [](QWidget*, const QString&, const QString&, const QString&) { return QString(); };
  QTest::mouseClick(tab.export_btn, Qt::LeftButton);
  save_file_dialog() = saved;
  EXPECT_EQ(tab.exports_done, 1);
}

TEST_F(HistoryTabTest, AnAgentThatIsNotRunningIsSaidAndNothingIsLost) {
  // Nothing listens on this port and no bridge is served. open_history() still returns in time
  // only because a failed load counts in loads_done too.
  env.set("AGENT_BIND_PORT", std::to_string(::testing_support::free_port()));
  HistoryTab& tab = open_history();
  EXPECT_TRUE(shown().empty());
  EXPECT_TRUE(tab.note->text().startsWith("The history could not be read: the connector is not running"))
      << tab.note->text().toStdString();
}

}  // namespace
}  // namespace agent_ui
