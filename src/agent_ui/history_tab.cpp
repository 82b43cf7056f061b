#include "agent_ui/history_tab.h"

#include "agent_ui/ui_language.h"
#include "agent_ui/ui_seams.h"

#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QDate>
#include <QDateEdit>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QtConcurrent>

namespace agent_ui {

using nlohmann::ordered_json;

namespace {

constexpr const char* MEMBERS[] = {"time", "number", "type",           "customer", "amount",
                                   "vat",  "words",  "transaction_id", "todo"};
constexpr int WIDTHS[] = {135, 75, 100, 140, 90, 70, 200, 130, 360};
constexpr int AMOUNT_COLUMN = 4;
constexpr int VAT_COLUMN = 5;
constexpr int RESULT_COLUMN = 6;

QString _text(const ordered_json& row, const char* name) {
  auto found = row.find(name);
  if (found == row.end() || !found->is_string()) return {};
  return QString::fromStdString(found->get<std::string>());
}

QTreeWidgetItem* _item(const ordered_json& row) {
  auto* item = new QTreeWidgetItem;
  for (int column = 0; column < static_cast<int>(std::size(MEMBERS)); ++column) {
    const QString text = _text(row, MEMBERS[column]);
    item->setText(column, text);
    item->setToolTip(column, text);
    // Arabic names read from the right, in the English window too.
    item->setTextAlignment(column, natural_alignment(text));
  }
  item->setTextAlignment(AMOUNT_COLUMN, Qt::AlignRight | Qt::AlignVCenter);
  item->setTextAlignment(VAT_COLUMN, Qt::AlignRight | Qt::AlignVCenter);
  const QString result = _text(row, "result");
  item->setForeground(RESULT_COLUMN, QColor(result == QStringLiteral("sent")       ? "#0a7d32"
                                            : result == QStringLiteral("recorded") ? "#6b7280"
                                                                                   : "#b45309"));
  return item;
}

}  // namespace

HistoryTab::HistoryTab(QWidget* tab) : tab_(tab) {
  auto* column = new QVBoxLayout(tab);
  column->setContentsMargins(0, 0, 0, 0);

  auto* filters = new QHBoxLayout;
  day_check = new QCheckBox(tr("Day"), tab);
  day_edit = new QDateEdit(QDate::currentDate(), tab);
  day_edit->setCalendarPopup(true);
  day_edit->setDisplayFormat(QStringLiteral("d MMM yyyy"));
  day_edit->setEnabled(false);
  result_box = new QComboBox(tab);
  result_box->addItem(tr("All results"), QString());
  search_edit = new QLineEdit(tab);
  search_edit->setPlaceholderText(tr("Invoice number or customer"));
  search_edit->setClearButtonEnabled(true);
  show_btn = new QPushButton(tr("Show"), tab);
  filters->addWidget(day_check);
  filters->addWidget(day_edit);
  filters->addSpacing(8);
  filters->addWidget(new QLabel(tr("Result"), tab));
  filters->addWidget(result_box);
  filters->addSpacing(8);
  filters->addWidget(search_edit, 1);
  filters->addWidget(show_btn);
  column->addLayout(filters);

  table = new QTreeWidget(tab);
  table->setColumnCount(static_cast<int>(std::size(HISTORY_COLUMNS)));
  QStringList headings;
  for (const char* heading : HISTORY_COLUMNS) headings << tr(heading);
  table->setHeaderLabels(headings);
  table->setRootIsDecorated(false);
  table->setUniformRowHeights(true);
  table->setAlternatingRowColors(true);
  table->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  table->header()->setStretchLastSection(true);
  for (int i = 0; i < static_cast<int>(std::size(WIDTHS)); ++i) table->setColumnWidth(i, WIDTHS[i]);
  column->addWidget(table, 1);

  auto* footer = new QHBoxLayout;
  note = new QLabel(tab);
  note->setWordWrap(true);
  note->setStyleSheet(QStringLiteral("color: #6b7280;"));
  older_btn = new QPushButton(tr("Show older"), tab);
  older_btn->setEnabled(false);
  refresh_btn = new QPushButton(tr("Refresh"), tab);
  export_btn = new QPushButton(tr("Export CSV…"), tab);
  footer->addWidget(note, 1);
  footer->addWidget(older_btn);
  footer->addWidget(refresh_btn);
  footer->addWidget(export_btn);
  column->addLayout(footer);

  QObject::connect(day_check, &QCheckBox::toggled, tab, [this](bool on) {
    day_edit->setEnabled(on);
    load();
  });
  QObject::connect(day_edit, &QDateEdit::dateChanged, tab, [this] {
    if (day_check->isChecked()) load();
  });
  QObject::connect(result_box, &QComboBox::activated, tab, [this] { load(); });
  QObject::connect(search_edit, &QLineEdit::returnPressed, tab, [this] { load(); });
  QObject::connect(show_btn, &QPushButton::clicked, tab, [this] { load(); });
  QObject::connect(refresh_btn, &QPushButton::clicked, tab, [this] { load(); });
  QObject::connect(older_btn, &QPushButton::clicked, tab, [this] { load_older(); });
  QObject::connect(export_btn, &QPushButton::clicked, tab, [this] { export_csv(); });
  QObject::connect(&fetching_, &QFutureWatcher<HistoryFetch>::finished, tab, [this] {
    _show(fetching_.result(), append_);
    ++loads_done;
    if (again_) {
      again_ = false;
      load();
    }
  });
}

HistoryTab::~HistoryTab() {
  // A page still on its way must not arrive at widgets that are gone.
  fetching_.disconnect();
  fetching_.waitForFinished();
}

HistoryFilter HistoryTab::_filter_now() const {
  HistoryFilter filter;
  if (day_check->isChecked()) filter.day = day_edit->date().toString(Qt::ISODate).toStdString();
  filter.result = result_box->currentData().toString().toStdString();
  filter.search = search_edit->text().trimmed().toStdString();
  return filter;
}

void HistoryTab::load() {
  shown_once_ = true;
  if (fetching_.isRunning()) {
    again_ = true;
    return;
  }
  _fetch(_filter_now(), false);
}

void HistoryTab::load_if_shown() {
  if (shown_once_) load();
}

void HistoryTab::load_older() {
  if (fetching_.isRunning() || !next_) return;
  HistoryFilter filter = shown_filter_;
  filter.before = next_;
  _fetch(std::move(filter), true);
}

void HistoryTab::_fetch(HistoryFilter filter, bool append) {
  append_ = append;
  if (!append) shown_filter_ = filter;
  note->setText(tr("Reading the history…"));
  older_btn->setEnabled(false);
  fetching_.setFuture(QtConcurrent::run([filter] { return fetch_history(filter); }));
}

void HistoryTab::_fill_results(const ordered_json& results) {
  if (!results.is_array() || result_box->count() > 1) return;
  for (const ordered_json& result : results)
    result_box->addItem(_text(result, "words"), _text(result, "code"));
}

void HistoryTab::_show(const HistoryFetch& fetch, bool append) {
  if (!fetch.ok) {
    // What was shown stays; the note says why nothing new came.
    note->setText(tr("The history could not be read: %1").arg(QString::fromStdString(fetch.error)));
    older_btn->setEnabled(next_.has_value());
    return;
  }
  _fill_results(fetch.reply.value("results", ordered_json::array()));
  if (!append) table->clear();
  for (const ordered_json& row : fetch.reply["rows"]) table->addTopLevelItem(_item(row));
  const ordered_json& next = fetch.reply.value("next", ordered_json());
  next_ = next.is_string() ? std::optional<std::string>(next.get<std::string>()) : std::nullopt;
  older_btn->setEnabled(next_.has_value());
  const int count = table->topLevelItemCount();
  if (count == 0)
    note->setText(tr("Nothing kept for this choice."));
  else
    note->setText(next_ ? tr("The newest %1 rows. Show older for more.").arg(count)
                        : tr("%1 row(s).").arg(count));
}

void HistoryTab::export_csv() {
  const HistoryFilter filter = _filter_now();
  const QString name = filter.day.empty()
                           ? QStringLiteral("history.csv")
                           : QStringLiteral("history-%1.csv").arg(QString::fromStdString(filter.day));
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  const QString path =
      save_file_dialog()(tab_, tr("Export CSV"), QDir(folder).filePath(name), tr("CSV files (*.csv)"));
  if (path.isEmpty()) return;
  export_btn->setEnabled(false);
  auto* watcher = new QFutureWatcher<CsvFetch>(tab_);
  QObject::connect(watcher, &QFutureWatcher<CsvFetch>::finished, tab_, [this, watcher, path] {
    const CsvFetch fetch = watcher->result();
    watcher->deleteLater();
    export_btn->setEnabled(true);
    ++exports_done;
    if (!fetch.ok) {
      show_box(tab_, BoxKind::error, tr("History"),
               tr("Nothing was exported: %1").arg(QString::fromStdString(fetch.error)));
      return;
    }
    // Written whole or not at all: a half-written file is never left.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(fetch.bytes.data(), static_cast<qint64>(fetch.bytes.size())) !=
            static_cast<qint64>(fetch.bytes.size()) ||
        !file.commit()) {
      show_box(tab_, BoxKind::error, tr("History"),
               tr("%1 could not be written: %2").arg(QDir::toNativeSeparators(path), file.errorString()));
      return;
    }
    if (fetch.cut)
      show_box(tab_, BoxKind::warning, tr("History"),
               tr("Saved %1, but only with the newest rows: choose a day to export the others.")
                   .arg(QDir::toNativeSeparators(path)));
    else
      show_box(tab_, BoxKind::information, tr("History"),
               tr("Saved %1.").arg(QDir::toNativeSeparators(path)));
  });
  watcher->setFuture(QtConcurrent::run([filter] { return fetch_history_csv(filter); }));
}

}  // namespace agent_ui
