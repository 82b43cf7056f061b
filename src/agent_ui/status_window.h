// The status window: whether the connector runs and what it sent or held
// back, its log, start and stop, and the forms that edit agent.yaml,
// parties.json and items.json. It reads the agent only through the bridge
// and agent.log, as a browser would.
//
// One instance per window process. Its parts live in files of their own:
// status_window.cpp (frame, Status, Activity and Log tabs, refresh, start
// and stop), history_tab.cpp (the History tab), settings_tab.cpp (the Settings tab and the restart offer),
// editors.cpp (the Customers and Item VAT tabs).
#pragma once

#include "agent_ui/agent_calls.h"
#include "agent_ui/ui_words.h"

#include <QString>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>

class QLabel;
class QMainWindow;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTreeWidget;
class QWidget;

namespace agent_ui {

inline constexpr const char* NAVY = "#10588c";
inline constexpr const char* CYAN = "#00a1df";
inline constexpr const char* INK = "#1f2937";
inline constexpr const char* MUTED = "#6b7280";
inline constexpr const char* LINE = "#e2e8ee";
inline constexpr int REFRESH_MS = 4000;
inline constexpr int LOG_TAIL_LINES = 400;
// The most of agent.log's end the Log tab reads to find them.
inline constexpr long long LOG_TAIL_BYTES = 1024 * 1024;
// How long after a stop or start the window looks again.
inline constexpr int FOLLOW_UP_MS = 1800;
// At most this many activity rows, each detail cut to this many characters.
inline constexpr int ACTIVITY_ROWS = 60;
inline constexpr int DETAIL_CHARS = 300;
// The footer's hint while saved settings wait for a restart the clerk
// declined.
inline constexpr const char* RESTART_DUE_HINT =
    QT_TRANSLATE_NOOP("agent_ui", "Restart the connector to use the saved changes.");

struct AgentReading;  // status_window.cpp: what one refresh got from the agent
struct SettingsForm;  // settings_tab.cpp
struct Editors;       // editors.cpp
struct HistoryTab;    // history_tab.cpp

class StatusWindow {
  Q_DECLARE_TR_FUNCTIONS(agent_ui)

 public:
  // Builds the window, runs the first refresh and arms the timer.
  StatusWindow();
  ~StatusWindow();
  StatusWindow(const StatusWindow&) = delete;
  StatusWindow& operator=(const StatusWindow&) = delete;

  // Asks the agent (/watch, then /status) off the window's thread and shows
  // the answer on it; re-reads the log. A refresh asked for while one runs
  // is run once that one has ended, so refreshes never overlap.
  void refresh();
  // The footer's Refresh: the agent, and every tab's content read afresh
  // (History when it has been shown, Customers, Item VAT, and Settings
  // unless the clerk has changed something there).
  void _refresh_all();
  // Shows the window and runs the event loop until it is closed; 0.
  int run();

  QMainWindow* window() const { return window_.get(); }

  // Whether the last refresh reached the agent.
  bool _running = false;
  // How many refreshes have been shown so far (tests wait on it).
  int _refreshes_done() const;
  // Whether a refresh is under way or waiting to run.
  bool _refresh_pending() const;

  // The log the Log tab shows: agent.log (tests point it elsewhere).
  std::filesystem::path log_file;

  // The widgets whose content changes (tests read them).
  QLabel* state_label = nullptr;
  QPushButton* action_btn = nullptr;
  QLabel* hint = nullptr;
  std::map<QString, QLabel*> status_vals;  // keyed by row label
  QLabel* problem = nullptr;
  // What is still missing before invoices can be sent; hidden when nothing.
  QLabel* checklist = nullptr;
  // "Needs your attention": every voucher the agent holds back now.
  QTreeWidget* held_tree = nullptr;
  QTreeWidget* tree = nullptr;
  QPlainTextEdit* log_text = nullptr;
  QLabel* log_path_label = nullptr;
  QTabWidget* notebook = nullptr;

  // Start/stop: POST /shutdown when running, else start the agent; a
  // refresh follows FOLLOW_UP_MS later.
  void _toggle_agent();
  // Re-reads the tail of agent.log into the Log tab.
  void _load_log();

  // Given what was saved, says when the change takes effect, or restarts the
  // agent when the clerk agrees (settings_tab.cpp).
  void _offer_restart(const QString& what);
  // Whether the clerk declined the restart after saving settings: the
  // footer then says a restart is due, until the connector restarts or
  // stops. (Customers and items need none: the connector rereads them.)
  bool _restart_declined = false;

  // The button of a held row's action ("Send", "Send again", "Dismiss"),
  // or nullptr when the row has none.
  QPushButton* _held_action_button(const nlohmann::ordered_json& held);
  // "Send" for a voucher detected while sending was off, "Send again" for
  // one the platform's list shows missing: asks, then POST /send.
  void _send(const QString& number, bool again);
  // "Dismiss" for a notice the clerk has dealt with: asks, then POST /dismiss.
  void _dismiss(const QString& id);
  // Runs an agent call off the window's thread, then says what came of it
  // and refreshes.
  void _call_agent(const QString& busy_text, const QString& title, std::function<SendResult()> call);

  // The tabs' own state (settings_tab.cpp, editors.cpp). Shared pointers,
  // because each type is complete only in its own file and a shared pointer
  // deletes through what it was made with there.
  std::shared_ptr<SettingsForm> settings_form;
  std::shared_ptr<Editors> editors;
  std::shared_ptr<HistoryTab> history;

 private:
  // A refresh that arms the next tick once it has ended.
  void _tick();
  // The agent's replies shown; runs on the window's thread.
  void _show(const AgentReading& reading);

  // Each builder gets an empty widget inside the tab's 16-pixel padding.
  // Labels with the property role "key" are drawn in MUTED, role "value" in
  // INK; a button with the property primary=true gets the wider padding.
  void _build_settings_tab(QWidget* tab);   // settings_tab.cpp
  void _build_customers_tab(QWidget* tab);  // editors.cpp
  void _build_items_tab(QWidget* tab);      // editors.cpp

  struct Frame;  // status_window.cpp: everything else it keeps
  std::unique_ptr<QMainWindow> window_;
  std::unique_ptr<Frame> frame_;
};

}  // namespace agent_ui
