// The window's History tab: every decision the agent keeps, from its
// database through the bridge, so it is all there after a restart. Filters
// by day and result, a search, a page at a time ("Show older"), Refresh and
// "Export CSV…" (the agent's own CSV bytes, written where the clerk says).
#pragma once

#include "agent_ui/history_calls.h"
#include "agent_ui/ui_words.h"

#include <QFutureWatcher>
#include <QString>

#include <optional>
#include <string>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QWidget;

namespace agent_ui {

inline constexpr const char* HISTORY_COLUMNS[] = {
    QT_TRANSLATE_NOOP("agent_ui", "Date and time"), QT_TRANSLATE_NOOP("agent_ui", "Invoice"),
    QT_TRANSLATE_NOOP("agent_ui", "Type"),          QT_TRANSLATE_NOOP("agent_ui", "Customer"),
    QT_TRANSLATE_NOOP("agent_ui", "Amount (OMR)"),  QT_TRANSLATE_NOOP("agent_ui", "VAT (OMR)"),
    QT_TRANSLATE_NOOP("agent_ui", "Result"),        QT_TRANSLATE_NOOP("agent_ui", "Transaction"),
    QT_TRANSLATE_NOOP("agent_ui", "What to do")};

struct HistoryTab {
  Q_DECLARE_TR_FUNCTIONS(agent_ui)

 public:
  // Builds the tab's widgets into `tab`; nothing is asked until load().
  explicit HistoryTab(QWidget* tab);
  ~HistoryTab();
  HistoryTab(const HistoryTab&) = delete;
  HistoryTab& operator=(const HistoryTab&) = delete;

  // The first page for the filters as they are set now.
  void load();
  // load() when the tab has been shown before (the footer's Refresh).
  void load_if_shown();
  // The next page of what is shown, below it.
  void load_older();
  // Asks where to save, then writes the agent's CSV of the filtered rows.
  void export_csv();

  QCheckBox* day_check = nullptr;
  QDateEdit* day_edit = nullptr;
  QComboBox* result_box = nullptr;
  QLineEdit* search_edit = nullptr;
  QPushButton* show_btn = nullptr;
  QPushButton* older_btn = nullptr;
  QPushButton* refresh_btn = nullptr;
  QPushButton* export_btn = nullptr;
  QTreeWidget* table = nullptr;
  QLabel* note = nullptr;  // how many rows, or what went wrong

  // For tests: pages and exports finished so far.
  int loads_done = 0;
  int exports_done = 0;

 private:
  HistoryFilter _filter_now() const;
  void _fetch(HistoryFilter filter, bool append);
  void _show(const HistoryFetch& fetch, bool append);
  void _fill_results(const nlohmann::ordered_json& results);

  QWidget* tab_;
  bool shown_once_ = false;
  HistoryFilter shown_filter_;       // what the rows shown were asked with
  std::optional<std::string> next_;  // the cursor of the next page
  QFutureWatcher<HistoryFetch> fetching_;
  bool append_ = false;
  bool again_ = false;  // a load was asked for while one ran
};

}  // namespace agent_ui
