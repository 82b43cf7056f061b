#include "agent_ui/status_window.h"

#include "agent_config/data_dir.h"
#include "agent_ui/agent_calls.h"
#include "agent_ui/editors.h"
#include "agent_ui/history_tab.h"
#include "agent_ui/settings_tab.h"
#include "agent_ui/ui_language.h"
#include "agent_ui/ui_seams.h"
#include "platform/platform.h"
#include "support/text.h"

#include <QApplication>
#include <QDateTime>
#include <QFrame>
#include <QFutureWatcher>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QtConcurrent>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

namespace agent_ui {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// What one refresh got from the agent: /watch, and /status when /watch
// answered. nullopt: no usable reply.
struct AgentReading {
  std::optional<json> watch;
  std::optional<json> status;
};

namespace {

const QString TITLE = QStringLiteral("Qalvo Tally Connector");
const QString DASH = QStringLiteral("–");
const char* NOT_RUNNING_COLOUR = "#fca5a5";
const char* CONNECTED_COLOUR = "#86efac";
const char* NOT_READY_COLOUR = "#fcd34d";
const char* ATTENTION_COLOUR = "#b45309";
const char* LOG_BACKGROUND = "#f8fafc";

// Keyed in English (status_vals); shown in the clerk's language.
const QStringList STATUS_ROWS = {QT_TRANSLATE_NOOP("agent_ui", "TallyPrime company"),
                                 QT_TRANSLATE_NOOP("agent_ui", "Tally gateway"),
                                 QT_TRANSLATE_NOOP("agent_ui", "Qalvo platform"),
                                 QT_TRANSLATE_NOOP("agent_ui", "API key"),
                                 QT_TRANSLATE_NOOP("agent_ui", "Checks every"),
                                 QT_TRANSLATE_NOOP("agent_ui", "Invoice numbers sent"),
                                 QT_TRANSLATE_NOOP("agent_ui", "Send automatically"),
                                 QT_TRANSLATE_NOOP("agent_ui", "Sent this session"),
                                 QT_TRANSLATE_NOOP("agent_ui", "Held back"),
                                 QT_TRANSLATE_NOOP("agent_ui", "Invoices tracked"),
                                 QT_TRANSLATE_NOOP("agent_ui", "Last checked")};

const char* const NOT_RUNNING_TEXT = QT_TRANSLATE_NOOP(
    "agent_ui",
    "The connector is not running, so nothing is being sent to Qalvo. Invoices stay in TallyPrime and are "
    "picked up when it starts again – nothing is lost.");

AgentReading _read_agent() {
  AgentReading reading;
  reading.watch = _api("/watch");
  if (reading.watch) reading.status = _api("/status");
  return reading;
}

// A member of a JSON object; nullptr when absent or when `doc` is no object.
const json* _member(const json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto found = doc.find(key);
  return found == doc.end() ? nullptr : &*found;
}

const json* _member(const std::optional<json>& doc, const char* key) {
  return doc ? _member(*doc, key) : nullptr;
}

// A member as the window shows it: text as it is, numbers in decimal, ""
// for absent and null.
std::string _text(const json* value) {
  if (!value || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  return value->dump();
}

bool _is_true(const json* value) {
  return value && value->is_boolean() && value->get<bool>();
}

// Present, but false, null, 0, empty text, an empty sequence or an empty map.
bool _present_but_unset(const json* value) {
  if (!value) return false;
  if (value->is_null()) return true;
  if (value->is_boolean()) return !value->get<bool>();
  if (value->is_number()) return value->get<double>() == 0;
  if (value->is_string() || value->is_array() || value->is_object()) return value->empty();
  return false;
}

QString _or(const std::string& text, const QString& fallback) {
  return text.empty() ? fallback : QString::fromStdString(text);
}

// The first `limit` characters (code points) of UTF-8 text.
std::string _cut(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count++ == limit) return text.substr(0, i);
  }
  return text;
}

// The agent's prefixes, given as text or as a list.
std::string _prefixes(const json* value) {
  if (!value || !value->is_array()) return _text(value);
  std::string joined;
  for (const json& item : *value) joined += (joined.empty() ? "" : ", ") + _text(&item);
  return joined;
}

// A UTC timestamp of the agent in this machine's local time, as a clerk
// reads it ("16 Dec 2026 05:49:15"); any other text as it is.
QString _local_time(const std::string& utc) {
  const QString text = QString::fromStdString(utc);
  const QDateTime at = QDateTime::fromString(text, Qt::ISODate);
  if (!at.isValid() || !text.endsWith(QLatin1Char('Z'))) return text;
  const QDateTime local = at.toLocalTime();
  // In Arabic the month by its Arabic name, the figures as the amounts
  // beside it have them ("16 ديسمبر 2026 05:49:15").
  if (language_in_use() == "ar")
    return QStringLiteral("%1 %2 %3")
        .arg(local.date().day())
        .arg(QLocale(QLocale::Arabic, QLocale::Oman).monthName(local.date().month()),
             local.toString(QStringLiteral("yyyy HH:mm:ss")));
  return local.toString(QStringLiteral("d MMM yyyy HH:mm:ss"));
}

// An activity entry's Result: "sent", "recorded" (the baseline), "detected"
// (automatic sending off), else where it stopped, or "held".
QString _result(const json& entry) {
  // The agent's own words for it, when it gives them.
  if (const std::string words = _text(_member(entry, "result")); !words.empty())
    return QString::fromStdString(words);
  const std::string stage = _text(_member(entry, "stage"));
  if (_is_true(_member(entry, "ok"))) {
    if (stage == "baseline") return Words::tr("recorded");
    if (stage == "detected") return Words::tr("detected");
    return Words::tr("sent");
  }
  return stage.empty() ? Words::tr("held") : QString::fromStdString(stage);
}

// Where the clerk corrects a held voucher, in the tabs' own names.
QString _where(const json& held) {
  const std::string fix = _text(_member(held, "fix"));
  if (fix.empty()) {
    // Its button says what to do; else the connector deals with it.
    if (!_text(_member(held, "action")).empty()) return QString();
    return _is_true(_member(held, "retry"))
               ? Words::tr("nothing - tried again automatically")
               : Words::tr("nothing - the connector checks whether the platform has it");
  }
  if (fix == "in TallyPrime") return Words::tr("in TallyPrime");
  QString where;
  for (const QString& place : QString::fromStdString(fix).split(QStringLiteral(", "))) {
    if (!where.isEmpty()) where += Words::tr(", ");
    // The agent names the window's tabs in English: shown by their names here.
    where += place == QStringLiteral("in TallyPrime")
                 ? Words::tr("in TallyPrime")
                 : Words::tr("%1 tab").arg(Words::tr(place.toUtf8().constData()));
  }
  return where;
}

QString _colour_rule(const char* colour) {
  return QStringLiteral("color: %1;").arg(QLatin1String(colour));
}

QFont _semibold(int points) {
  QFont font(QStringLiteral("Segoe UI Semibold"), points);
  font.setFamilies({QStringLiteral("Segoe UI Semibold"), QStringLiteral("Segoe UI")});
  font.setWeight(QFont::DemiBold);
  return font;
}

// The last `count` lines of a log, universal line ends made "\n"; a last
// line without one counts as a line. nullopt when it cannot be read.
std::optional<std::string> _log_tail(const fs::path& path, int count) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  // Only the end is read: a log of hundreds of megabytes costs the window
  // no more than a short one. A line cut by the start of the window is left
  // out.
  const std::streamoff size = in.tellg();
  const std::streamoff start = size > LOG_TAIL_BYTES ? size - LOG_TAIL_BYTES : 0;
  if (size < 0 || !in.seekg(start)) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size - start), '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
  if (start > 0) bytes.erase(0, std::min(bytes.size(), bytes.find('\n') + 1));
  const std::string text = support::decode_utf8_lossy(bytes);
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\n' && c != '\r') {
      line += c;
      continue;
    }
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    lines.push_back(line + "\n");
    line.clear();
  }
  if (!line.empty()) lines.push_back(line);
  std::string tail;
  const std::size_t first = lines.size() > static_cast<std::size_t>(count) ? lines.size() - count : 0;
  for (std::size_t i = first; i < lines.size(); ++i) tail += lines[i];
  return tail;
}

// Each cell of a row at its text's natural side: Arabic at the right.
void _align_naturally(QTreeWidgetItem* row) {
  for (int column = 0; column < row->columnCount(); ++column)
    row->setTextAlignment(column, natural_alignment(row->text(column)));
}

// Rows as tall as their wrapped Invoice and Detail texts, so the clerk reads
// all of what to correct; the view does not work this out by itself.
void _fit_rows(QTreeWidget* tree, std::initializer_list<int> columns, int detail) {
  const QFontMetrics metrics(tree->font());
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = tree->topLevelItem(i);
    int height = metrics.height();
    for (int column : columns) {
      const int width = std::max(tree->columnWidth(column) - 8, 40);
      const QRect box =
          metrics.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap, item->text(column));
      height = std::max(height, box.height());
    }
    item->setSizeHint(detail, QSize(tree->columnWidth(detail), height + 6));
  }
}

}  // namespace

struct StatusWindow::Frame {
  QTimer* tick_timer = nullptr;
  QFutureWatcher<AgentReading> reading;
  bool busy = false;          // a refresh is asking the agent
  bool again = false;         // another was asked for meanwhile
  bool tick_waiting = false;  // the timer's refresh has not ended yet
  int done = 0;
};

StatusWindow::StatusWindow() : window_(std::make_unique<QMainWindow>()), frame_(std::make_unique<Frame>()) {
  log_file = agent_config::log_path();
  QMainWindow* win = window_.get();
  win->setWindowTitle(TITLE);
  win->resize(820, 600);
  win->setMinimumSize(760, 560);

  // Icon: the shipped resources first (the checkout's in a development
  // run), then the program's own folder; else the toolkit's own.
  const agent_config::RunLayout& layout = agent_config::run_layout();
  const fs::path resources =
      layout.resources_dir.empty() ? layout.program_dir / "resources" : layout.resources_dir;
  for (const fs::path& candidate :
       {resources / "qalvo.ico", platform::executable_path().parent_path() / "qalvo.ico"}) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    QIcon icon(QString::fromStdString(platform::path_to_utf8(candidate)));
    if (icon.isNull() || icon.availableSizes().isEmpty()) continue;
    win->setWindowIcon(icon);
    QApplication::setWindowIcon(icon);
    break;
  }

  // The native Windows look where Qt has it; Qt's default elsewhere.
  for (const QString& name : {QStringLiteral("windowsvista"), QStringLiteral("windows11")}) {
    if (QStyleFactory::keys().contains(name, Qt::CaseInsensitive)) {
      QApplication::setStyle(name);
      break;
    }
  }
  win->setStyleSheet(QStringLiteral("QTabBar::tab { padding: 8px 16px; }"
                                    "QPushButton { padding: 6px 12px; }"
                                    "QPushButton[primary=\"true\"] { padding: 7px 14px; }"
                                    "QLabel[role=\"key\"] { color: %1; }"
                                    "QLabel[role=\"value\"] { color: %2; }")
                         .arg(MUTED, INK));

  auto* central = new QWidget(win);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  win->setCentralWidget(central);

  // Header: title left, state right, on navy.
  auto* header = new QWidget(central);
  header->setFixedHeight(58);
  header->setAutoFillBackground(true);
  QPalette navy = header->palette();
  navy.setColor(QPalette::Window, QColor(NAVY));
  header->setPalette(navy);
  auto* header_row = new QHBoxLayout(header);
  header_row->setContentsMargins(18, 0, 18, 0);
  auto* title = new QLabel(TITLE, header);
  title->setFont(_semibold(13));
  title->setStyleSheet(QStringLiteral("color: white;"));
  state_label = new QLabel(tr("Checking…"), header);
  state_label->setFont(_semibold(10));
  state_label->setStyleSheet(_colour_rule(CYAN));
  header_row->addWidget(title);
  header_row->addStretch(1);
  header_row->addWidget(state_label);
  column->addWidget(header);

  // Notebook between header and footer.
  auto* body = new QWidget(central);
  auto* body_layout = new QVBoxLayout(body);
  body_layout->setContentsMargins(12, 10, 12, 8);
  notebook = new QTabWidget(body);
  body_layout->addWidget(notebook);
  column->addWidget(body, 1);

  // A tab: the page with its padding, and the empty widget inside it.
  auto add_tab = [this](const QString& name) {
    auto* page = new QWidget;
    auto* padding = new QVBoxLayout(page);
    padding->setContentsMargins(16, 16, 16, 16);
    auto* inner = new QWidget(page);
    padding->addWidget(inner);
    notebook->addTab(page, name);
    return inner;
  };

  // Status: key and value rows, then the attention text.
  {
    QWidget* tab = add_tab(tr("Status"));
    auto* grid = new QGridLayout(tab);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(20);
    // Rows close enough that the table, the attention text and the whole
    // first-run checklist fit in the window as it opens.
    grid->setVerticalSpacing(4);
    int row = 0;
    for (const QString& name : STATUS_ROWS) {
      auto* key = new QLabel(tr(name.toUtf8().constData()), tab);
      key->setProperty("role", "key");
      auto* value = new QLabel(DASH, tab);
      value->setProperty("role", "value");
      value->setWordWrap(true);
      value->setMaximumWidth(520);
      value->setTextInteractionFlags(Qt::TextSelectableByMouse);
      // At the start of the window's lines whatever the value's script: a
      // web address in the Arabic window lines up with the Arabic words.
      value->setAlignment(QStyle::visualAlignment(QGuiApplication::layoutDirection(), Qt::AlignLeft) |
                          Qt::AlignAbsolute | Qt::AlignVCenter);
      grid->addWidget(key, row, 0, Qt::AlignLeft | Qt::AlignTop);
      // Without an alignment the value fills its cell, so it wraps only
      // past its 520 pixels and the row grows to the lines it needs.
      grid->addWidget(value, row, 1);
      status_vals[name] = value;
      ++row;
    }
    problem = new QLabel(tab);
    problem->setStyleSheet(_colour_rule(ATTENTION_COLOUR));
    problem->setWordWrap(true);
    problem->setMaximumWidth(700);
    problem->setContentsMargins(0, 14 - grid->verticalSpacing(), 0, 0);
    grid->addWidget(problem, row, 0, 1, 3);
    checklist = new QLabel(tab);
    checklist->setTextFormat(Qt::RichText);
    checklist->setWordWrap(true);
    checklist->setMaximumWidth(700);
    checklist->setContentsMargins(0, 6, 0, 0);
    checklist->hide();
    grid->addWidget(checklist, ++row, 0, 1, 3);
    // Values wrap at 520 pixels; the spare width beyond goes to an empty
    // third column.
    grid->setColumnMinimumWidth(1, 520);
    grid->setColumnStretch(2, 1);
    grid->setRowStretch(row + 1, 1);
  }

  // Activity: what was sent or held back, newest first.
  {
    QWidget* tab = add_tab(tr("Activity"));
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* held_title = new QLabel(tr("Needs your attention"), tab);
    held_title->setStyleSheet(QStringLiteral("font-weight: 600;"));
    layout->addWidget(held_title);
    held_tree = new QTreeWidget(tab);
    held_tree->setColumnCount(5);
    held_tree->setHeaderLabels(
        {tr("Invoice"), tr("What to correct"), tr("Where to fix"), tr("Since"), QString()});
    held_tree->setRootIsDecorated(false);
    held_tree->setWordWrap(true);
    held_tree->setStyleSheet(QStringLiteral("QTreeView::item { padding: 3px 2px; }"));
    held_tree->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    held_tree->header()->setStretchLastSection(false);
    held_tree->setColumnWidth(0, 100);
    held_tree->setColumnWidth(1, 300);
    held_tree->setColumnWidth(2, 110);
    held_tree->setColumnWidth(3, 130);
    held_tree->setColumnWidth(4, 90);
    held_tree->setMaximumHeight(150);
    layout->addWidget(held_tree);
    layout->addSpacing(6);
    auto* recent_title = new QLabel(tr("Recent activity"), tab);
    recent_title->setStyleSheet(QStringLiteral("font-weight: 600;"));
    layout->addWidget(recent_title);
    tree = new QTreeWidget(tab);
    tree->setColumnCount(3);
    tree->setHeaderLabels({tr("Invoice"), tr("Result"), tr("Detail")});
    tree->setRootIsDecorated(false);
    // A detail wraps within its column, so the clerk reads all of what to
    // correct.
    tree->setWordWrap(true);
    tree->setStyleSheet(QStringLiteral("QTreeView::item { padding: 3px 2px; }"));
    tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    tree->header()->setStretchLastSection(true);
    tree->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    tree->setColumnWidth(0, 170);
    tree->setColumnWidth(1, 100);
    tree->setColumnWidth(2, 430);
    layout->addWidget(tree, 1);
    layout->addSpacing(4);
    auto* note = new QLabel(
        tr("Anything held back stays in TallyPrime. Correct it where \u201cWhere to fix\u201d says and the "
           "connector tries it again; \u201cSend again\u201d is only for an invoice whose sending was "
           "interrupted."),
        tab);
    note->setProperty("role", "key");
    note->setWordWrap(true);
    note->setMaximumWidth(740);
    layout->addWidget(note);
  }

  // History: every decision the agent keeps, read when the tab is first
  // shown.
  {
    QWidget* tab = add_tab(tr("History"));
    history = std::make_shared<HistoryTab>(tab);
    QWidget* page = notebook->widget(notebook->count() - 1);
    QObject::connect(notebook, &QTabWidget::currentChanged, tab, [this, page](int index) {
      if (notebook->widget(index) == page && history->loads_done == 0) history->load();
    });
  }

  _build_settings_tab(add_tab(tr("Settings")));
  _build_customers_tab(add_tab(tr("Customers")));
  _build_items_tab(add_tab(tr("Item VAT")));

  // Log: the tail of agent.log.
  {
    QWidget* tab = add_tab(tr("Log"));
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    log_text = new QPlainTextEdit(tab);
    log_text->setReadOnly(true);
    log_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont mono(QStringLiteral("Consolas"), 9);
    mono.setStyleHint(QFont::Monospace);
    mono.setFamilies(
        {QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
    log_text->setFont(mono);
    log_text->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 1px solid #cbd5e1; }")
            .arg(QLatin1String(LOG_BACKGROUND), INK));
    log_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log_text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    layout->addWidget(log_text, 1);
    log_path_label = new QLabel(tab);
    log_path_label->setProperty("role", "key");
    log_path_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(log_path_label);
  }

  // Footer: start/stop and Refresh left; hint and Close right; a rule
  // beneath along the window's bottom edge.
  auto* footer = new QWidget(central);
  footer->setFixedHeight(56);
  auto* footer_row = new QHBoxLayout(footer);
  footer_row->setContentsMargins(14, 10, 14, 10);
  footer_row->setSpacing(0);
  action_btn = new QPushButton(tr("Stop connector"), footer);
  action_btn->setProperty("primary", true);
  auto* refresh_btn = new QPushButton(tr("Refresh"), footer);
  hint = new QLabel(footer);
  hint->setProperty("role", "key");
  auto* close_btn = new QPushButton(tr("Close"), footer);
  footer_row->addWidget(action_btn);
  footer_row->addSpacing(8);
  footer_row->addWidget(refresh_btn);
  footer_row->addStretch(1);
  footer_row->addWidget(hint);
  footer_row->addSpacing(12);
  footer_row->addWidget(close_btn);
  column->addWidget(footer);
  auto* rule = new QFrame(central);
  rule->setFixedHeight(1);
  rule->setAutoFillBackground(true);
  QPalette line = rule->palette();
  line.setColor(QPalette::Window, QColor(LINE));
  rule->setPalette(line);
  column->addWidget(rule);

  QObject::connect(action_btn, &QPushButton::clicked, win, [this] { _toggle_agent(); });
  // Refresh reads everything the tabs show afresh: the agent, the history,
  // the two data files and (unless the clerk is editing it) the settings.
  QObject::connect(refresh_btn, &QPushButton::clicked, win, [this] { _refresh_all(); });
  QObject::connect(close_btn, &QPushButton::clicked, win, [win] { win->close(); });

  frame_->tick_timer = new QTimer(win);
  frame_->tick_timer->setSingleShot(true);
  QObject::connect(frame_->tick_timer, &QTimer::timeout, win, [this] { _tick(); });
  QObject::connect(&frame_->reading, &QFutureWatcher<AgentReading>::finished, win, [this] {
    _show(frame_->reading.result());
    ++frame_->done;
    frame_->busy = false;
    if (frame_->again) {
      frame_->again = false;
      refresh();
    } else if (frame_->tick_waiting) {
      frame_->tick_waiting = false;
      frame_->tick_timer->start(REFRESH_MS);
    }
  });

  // The first refresh; the timer is armed once it has ended.
  _tick();
}

StatusWindow::~StatusWindow() {
  // A refresh still asking the agent ends within its time-outs; its result
  // must not arrive at a window that is gone.
  frame_->reading.disconnect();
  frame_->reading.waitForFinished();
}

void StatusWindow::_refresh_all() {
  refresh();
  history->load_if_shown();
  editors->_load_parties();
  editors->_load_items();
  refresh_settings(*settings_form);
}

int StatusWindow::_refreshes_done() const {
  return frame_->done;
}

bool StatusWindow::_refresh_pending() const {
  return frame_->busy || frame_->again;
}

void StatusWindow::refresh() {
  if (frame_->busy) {
    frame_->again = true;
    return;
  }
  frame_->busy = true;
  frame_->reading.setFuture(QtConcurrent::run(_read_agent));
}

void StatusWindow::_tick() {
  frame_->tick_waiting = true;
  refresh();
}

int StatusWindow::run() {
  window_->show();
  QApplication::exec();
  return 0;
}

void StatusWindow::_show(const AgentReading& reading) {
  _running = reading.watch.has_value();
  if (!_running) {
    state_label->setText(tr("Not running"));
    state_label->setStyleSheet(_colour_rule(NOT_RUNNING_COLOUR));
    action_btn->setText(tr("Start connector"));
    hint->clear();
    // Stopped, the connector reads the saved files when it starts again.
    _restart_declined = false;
    for (auto& [name, label] : status_vals) label->setText(DASH);
    problem->setText(tr(NOT_RUNNING_TEXT));
    checklist->hide();
    // The Activity table keeps what the agent last said.
    _load_log();
    return;
  }

  const std::optional<json>& watch = reading.watch;
  const json* loaded = _member(watch, "company_loaded");
  const json* headline = _member(watch, "headline");
  if (headline && headline->is_object()) {
    // What stops sending, as the agent sees it (the page says the same).
    const std::string level = _text(_member(*headline, "level"));
    state_label->setText(QString::fromStdString(_text(_member(*headline, "text"))));
    state_label->setStyleSheet(_colour_rule(level == "ok"         ? CONNECTED_COLOUR
                                            : level == "starting" ? CYAN
                                                                  : NOT_READY_COLOUR));
  } else if (loaded && loaded->is_boolean() && loaded->get<bool>()) {
    state_label->setText(tr("Connected and watching"));
    state_label->setStyleSheet(_colour_rule(CONNECTED_COLOUR));
  } else if (loaded && loaded->is_boolean()) {
    state_label->setText(tr("Running – TallyPrime not ready"));
    state_label->setStyleSheet(_colour_rule(NOT_READY_COLOUR));
  } else {
    state_label->setText(tr("Starting up"));
    state_label->setStyleSheet(_colour_rule(CYAN));
  }
  action_btn->setText(tr("Stop connector"));
  hint->setText(_restart_declined ? tr(RESTART_DUE_HINT)
                                  : tr("Updates every %1 seconds").arg(REFRESH_MS / 1000));

  // /status waits on TallyPrime; when it gives nothing, its rows show "–".
  const std::optional<json> status = reading.status ? reading.status : json::object();
  const json* poll = _member(watch, "poll_seconds");
  const json* last_poll = _member(watch, "last_poll");
  auto count = [&](const char* key) { return _or(_text(_member(watch, key)), QStringLiteral("0")); };
  status_vals["TallyPrime company"]->setText(_or(_text(_member(status, "company")), DASH));
  status_vals["Tally gateway"]->setText(_or(_text(_member(status, "gateway")), DASH));
  status_vals["Qalvo platform"]->setText(_or(_text(_member(status, "platform")), DASH));
  // What the platform said of the key, as the agent words it; an agent
  // that does not say falls back to whether one is stored.
  const json* key_check = _member(watch, "api_key");
  const std::string key_words = key_check ? _text(_member(*key_check, "words")) : std::string();
  status_vals["API key"]->setText(!key_words.empty() ? QString::fromStdString(key_words)
                                  : _present_but_unset(_member(status, "api_key_set")) ? tr("NOT SET")
                                                                                       : tr("stored"));
  status_vals["Checks every"]->setText(tr("%1 seconds").arg(_or(_text(poll), DASH)));
  status_vals["Invoice numbers sent"]->setText(_or(_prefixes(_member(watch, "prefix")), DASH));
  status_vals["Send automatically"]->setText(_is_true(_member(watch, "auto_send")) ? tr("yes") : tr("no"));
  status_vals["Sent this session"]->setText(count("sent"));
  const json* held = _member(watch, "held");
  const bool any_held = held && held->is_array() && !held->empty();
  // /watch lists the first rows only; the total says how many there are.
  const json* held_total = _member(watch, "held_total");
  const std::size_t listed = held && held->is_array() ? held->size() : 0;
  status_vals["Held back"]->setText(QString::number(
      held_total && held_total->is_number_unsigned() ? held_total->get<std::size_t>() : listed));
  status_vals["Invoices tracked"]->setText(count("tracked"));
  status_vals["Last checked"]->setText(_text(last_poll).empty() ? tr("not yet")
                                                                : _local_time(_text(last_poll)));

  const std::string last_error = _text(_member(watch, "last_error"));
  // A long export holds TallyPrime: it is busy, not gone.
  const bool tally_busy = _member(status, "tally_busy") != nullptr;
  problem->setText(!last_error.empty() ? tr("Needs attention: %1").arg(QString::fromStdString(last_error))
                   : tally_busy        ? tr("TallyPrime is busy (reading the voucher register)")
                                       : QString());

  // The first-run checklist: what stops sending, then what is only
  // advised; shown while an item is open.
  const json* items = _member(watch, "checklist");
  QStringList blocking;
  QStringList advised;
  bool open_items = false;
  bool open_blocking = false;
  if (items && items->is_array()) {
    for (const json& item : *items) {
      const bool done = _is_true(_member(item, "done"));
      const bool advice = _text(_member(item, "need")) == "advised";
      open_items = open_items || !done;
      open_blocking = open_blocking || (!done && !advice);
      (advice ? advised : blocking)
          << (done ? QStringLiteral("&#10003; ") : QStringLiteral("&#10007; ")) +
                 QString::fromStdString(_text(_member(item, "item"))).toHtmlEscaped();
    }
  }
  // Two items a line, in their order, so the whole list fits under the
  // table at the window's size.
  const auto two_columns = [](const QString& heading, const QStringList& cells) {
    QString list;
    for (int i = 0; i < cells.size(); i += 2)
      list += QStringLiteral("<tr><td>") + cells[i] + QStringLiteral("</td><td width=\"18\"></td><td>") +
              (i + 1 < cells.size() ? cells[i + 1] : QString()) + QStringLiteral("</td></tr>");
    return QStringLiteral("<b>%1</b><table cellspacing=\"0\" cellpadding=\"1\">%2</table>")
        .arg(heading, list);
  };
  QString text;
  if (!blocking.isEmpty())
    text +=
        two_columns(open_blocking ? tr("Before invoices can be sent") : tr("Needed for sending"), blocking);
  if (!advised.isEmpty()) text += two_columns(tr("Advised (invoices are sent without it)"), advised);
  checklist->setText(text);
  checklist->setVisible(open_items);

  held_tree->clear();
  if (any_held) {
    for (const json& entry : *held) {
      const QString number = QString::fromStdString(_text(_member(entry, "voucher")));
      auto* row = new QTreeWidgetItem(
          held_tree, {number, QString::fromStdString(_cut(_text(_member(entry, "message")), DETAIL_CHARS)),
                      _where(entry), _local_time(_text(_member(entry, "since"))), QString()});
      row->setToolTip(1, row->text(1));
      _align_naturally(row);
      row->setToolTip(0, tr("%1 attempt(s); %2")
                             .arg(QString::fromStdString(_text(_member(entry, "attempts"))))
                             .arg(_is_true(_member(entry, "retry")) ? tr("tried again automatically")
                                                                    : tr("waits for you")));
      if (QPushButton* button = _held_action_button(entry)) held_tree->setItemWidget(row, 4, button);
    }
  } else {
    new QTreeWidgetItem(held_tree, {QString(), tr("Nothing is held back.")});
  }
  _fit_rows(held_tree, {1, 2}, 1);

  tree->clear();
  const json* recent = _member(watch, "recent");
  if (recent && recent->is_array()) {
    int rows = 0;
    for (const json& entry : *recent) {
      if (rows++ == ACTIVITY_ROWS) break;
      const json& item = entry;
      const QString result = _result(item);
      const QString detail = QString::fromStdString(_cut(_text(_member(item, "error")), DETAIL_CHARS));
      auto* row = new QTreeWidgetItem(
          tree, {QString::fromStdString(_text(_member(item, "voucher"))), result, detail});
      row->setToolTip(2, detail);
      _align_naturally(row);
    }
  }
  _fit_rows(tree, {0, 2}, 2);
  _load_log();
}

QPushButton* StatusWindow::_held_action_button(const json& held) {
  const std::string action = _text(_member(held, "action"));
  const QString number = QString::fromStdString(_text(_member(held, "voucher")));
  const QString id = QString::fromStdString(_text(_member(held, "id")));
  QPushButton* button = nullptr;
  if (action == "send" || action == "send_again") {
    const bool again = action == "send_again";
    button = new QPushButton(again ? tr("Send again") : tr("Send"));
    QObject::connect(button, &QPushButton::clicked, window_.get(),
                     [this, number, again] { _send(number, again); });
  } else if (action == "dismiss") {
    button = new QPushButton(tr("Dismiss"));
    QObject::connect(button, &QPushButton::clicked, window_.get(), [this, id] { _dismiss(id); });
  }
  return button;
}

void StatusWindow::_send(const QString& number, bool again) {
  const QString question =
      again ? tr("Send %1 again?\n\nThe platform's transaction list does not show it.").arg(number)
            : tr("Send %1 to the platform now?").arg(number);
  if (!show_box(window(), BoxKind::question, again ? tr("Send again") : tr("Send"), question)) return;
  _call_agent(tr("Sending %1\u2026").arg(number), tr("Send"),
              [n = number.toStdString()] { return send_voucher(n); });
}

void StatusWindow::_dismiss(const QString& id) {
  if (!show_box(window(), BoxKind::question, tr("Dismiss"),
                tr("Dismiss this notice? It is not shown again.")))
    return;
  _call_agent(tr("Dismissing\u2026"), tr("Dismiss"), [i = id.toStdString()] { return dismiss_notice(i); });
}

void StatusWindow::_call_agent(const QString& busy_text, const QString& title,
                               std::function<SendResult()> call) {
  hint->setText(busy_text);
  auto* watcher = new QFutureWatcher<SendResult>(window());
  QObject::connect(watcher, &QFutureWatcher<SendResult>::finished, window(), [this, watcher, title] {
    watcher->deleteLater();
    const SendResult result = watcher->result();
    hint->clear();
    show_box(window(), result.sent ? BoxKind::information : BoxKind::warning, title,
             QString::fromStdString(result.text));
    refresh();
  });
  watcher->setFuture(QtConcurrent::run(std::move(call)));
}

void StatusWindow::_toggle_agent() {
  if (_running) {
    if (!show_box(window(), BoxKind::question, tr("Stop connector"),
                  tr("Stop the connector? Nothing is sent to Qalvo until it is started again.")))
      return;
    hint->setText(tr("Stopping…"));
    // The reply (the stopped page) says nothing the next refresh will not.
    (void)QtConcurrent::run([] { _api("/shutdown", "POST"); });
  } else {
    hint->setText(tr("Starting…"));
    start_agent();
  }
  QTimer::singleShot(FOLLOW_UP_MS, window_.get(), [this] { refresh(); });
}

void StatusWindow::_load_log() {
  const std::optional<std::string> tail = _log_tail(log_file, LOG_TAIL_LINES);
  const QString text = !tail           ? tr("No log file yet.")
                       : tail->empty() ? tr("Nothing logged yet.")
                                       : QString::fromStdString(*tail);
  log_path_label->setText(QString::fromStdString(platform::path_to_utf8(log_file)));
  // Unchanged text is left alone, so a line the clerk is selecting stays
  // selected between refreshes.
  if (text == log_text->toPlainText()) return;

  QScrollBar* down = log_text->verticalScrollBar();
  QScrollBar* across = log_text->horizontalScrollBar();
  // At the end when the view's lower edge is past 99 % of the content.
  const double height = down->maximum() - down->minimum() + down->pageStep();
  const bool at_end = height <= 0 || (down->value() - down->minimum() + down->pageStep()) / height > 0.99;
  const int was_down = down->value();
  const int was_across = across->value();
  log_text->setPlainText(text);
  down->setValue(at_end ? down->maximum() : was_down);
  across->setValue(was_across);
}

}  // namespace agent_ui
