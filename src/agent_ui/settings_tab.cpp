/*
 * Builds the settings form, fills it from the YAML file, writes it back and offers a restart of
 * the connector afterwards. build_settings_form lays out the widgets, connects them and ends with
 * _load_settings; a successful save runs collect, save_settings and then _load_settings again, so
 * the form shows what the file now holds. The company list, the key check and the agent's shutdown
 * run on worker threads, and a QFutureWatcher brings each back to the window's thread, where the
 * widgets are touched. The handlers share one SettingsForm, whose counters and flags keep late
 * answers and doubled key presses apart.
 */
#include "agent_ui/settings_tab.h"

#include "agent_config/settings_table.h"
#include "agent_ui/agent_calls.h"
#include "agent_ui/key_check.h"
#include "agent_ui/settings_form.h"
#include "agent_ui/ui_seams.h"
#include "agent_ui/ui_words.h"
#include "support/text.h"
#include "tally_connector/open_companies.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFutureWatcher>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSpacerItem>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cstdlib>

namespace agent_ui {

namespace {

const int ENTRY_CHARS = 46;
const int NOTE_WRAP = 700;
// How long the form waits for TallyPrime's list of open companies.
const double COMPANY_LIST_TIMEOUT_SECONDS = 5;

// The spacer takes a grid row of its own, because the grid's own vertical spacing is 0. Callers
// must step past that row, hence their row++.
void add_gap(QGridLayout* grid, int row, int height) {
  grid->addItem(new QSpacerItem(0, height, QSizePolicy::Minimum, QSizePolicy::Fixed), row, 0);
}

// The parent owns the label. An empty text is passed where the words are only known once the file
// is loaded or a call has answered.
QLabel* muted_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setProperty("role", "key");  // drawn in MUTED by the window
  return label;
}

// Measured in the widget's own font, so entries grow with it: at 8 pixels a digit the width is 8 *
// 46 + 12 = 380.
int entry_width(const QWidget* widget) {
  return widget->fontMetrics().horizontalAdvance(QLatin1Char('0')) * ENTRY_CHARS + 12;
}

// A label, its entry and the help under it; gives the next free row.
int add_row(QGridLayout* grid, int row, const QString& label, QWidget* entry, QWidget* help) {
  // The label's parent is taken from the grid, so the grid must already be installed on its
  // widget.
  QWidget* tab = grid->parentWidget();
  // With a help text a call uses three rows: starting at 0, the gap is row 0, the entry row 1, the
  // help row 2, and 3 is returned. Without one it returns 2.
  add_gap(grid, row++, 6);
  grid->addWidget(new QLabel(label, tab), row, 0, Qt::AlignLeft | Qt::AlignVCenter);
  grid->addWidget(entry, row++, 1, Qt::AlignLeft);
  if (help != nullptr) grid->addWidget(help, row++, 1, Qt::AlignLeft);
  return row;
}

QLineEdit* line_entry(QWidget* tab) {
  auto* entry = new QLineEdit(tab);
  entry->setFixedWidth(entry_width(entry));
  return entry;
}

// For the sandbox choice the text in platform_custom is ignored, even if an address is still
// there.
std::string platform_field(const SettingsForm& form) {
  if (form.platform_choice->currentData().toString() == QLatin1String(SANDBOX_CHOICE))
    return agent_config::DEFAULT_PLATFORM;
  return form.platform_custom->text().toStdString();
}

// Values leave here as typed, with no trimming or checks; refusing a bad one is left to
// save_settings.
SettingsFields collect(const SettingsForm& form) {
  SettingsFields fields;
  fields.company = form.company->text().toStdString();
  fields.api_key = form.api_key->text().toStdString();
  fields.prefixes = form.prefixes->text().toStdString();
  fields.poll = form.poll->text().toStdString();
  fields.tally_url = form.tally_url->text().toStdString();
  fields.auto_send = form.auto_send->isChecked();
  fields.platform = platform_field(form);
  fields.payment_means = form.payment_means->text().toStdString();
  fields.payment_terms = form.payment_terms->text().toStdString();
  // The item's data is taken, not its visible name, so "ar" is saved whatever the list shows.
  fields.language = form.language->currentData().toString().toStdString();
  return fields;
}

// Platforms are compared by the address they resolve to, so two spellings of one address are no
// edit. The other texts here must match exactly: one added space counts as a change.
bool same_fields(const SettingsFields& a, const SettingsFields& b) {
  return a.company == b.company && a.api_key == b.api_key && a.prefixes == b.prefixes && a.poll == b.poll &&
         a.tally_url == b.tally_url && a.auto_send == b.auto_send && a.payment_means == b.payment_means &&
         a.payment_terms == b.payment_terms && platform_address(a.platform) == platform_address(b.platform);
}

// Shows which platform the saved file sends to, and an override on this PC.
void show_platform(SettingsForm& form, const std::string& saved) {
  const bool sandbox = is_sandbox(saved);
  {
    // The handler of this box moves the focus to the address entry. With signals blocked, a load
    // can set the choice without taking the focus, and the entry is enabled or disabled by hand
    // below.
    const QSignalBlocker quiet(form.platform_choice);
    form.platform_choice->setCurrentIndex(
        form.platform_choice->findData(QLatin1String(sandbox ? SANDBOX_CHOICE : CUSTOM_CHOICE)));
  }
  form.platform_custom->setText(sandbox ? QString() : QString::fromStdString(platform_address(saved)));
  form.platform_custom->setEnabled(!sandbox);
  QString help = sandbox
                     ? Words::tr("In use now: the sandbox. Invoices sent there are tests, not real invoices.")
                     : Words::tr("In use now: %1. For the live platform use the address Qalvo gave you.")
                           .arg(QString::fromStdString(platform_address(saved)));
  // Read again at each load; a blank value counts as not set. The line is added below the saved
  // platform, since the override leaves the file as it is.
  if (const char* env = std::getenv("QALVO_PLATFORM"); env && !support::is_blank(env))
    help += QStringLiteral("\n") +
            Words::tr("QALVO_PLATFORM is set on this PC, so the connector uses %1 instead.")
                .arg(QString::fromUtf8(env));
  form.platform_help->setText(help);
}

// The answer to one look-up, carried from the worker to the window's thread. `reached` tells
// TallyPrime with no company open from a failed call, as `names` is empty in both cases.
struct CompanyList {
  bool reached = false;
  std::vector<std::string> names;
  std::string error;
};

// Runs on a worker thread, so it must touch no widget. Failures are turned into an answer here; an
// exception let out would be thrown again by watcher->result() on the window's thread.
CompanyList ask_companies(const std::string& url) {
  CompanyList list;
  try {
    tally_connector::TallyGateway gateway = tally_connector::make_gateway(url, "");
    gateway.company_check_timeout = COMPANY_LIST_TIMEOUT_SECONDS;
    list.names = tally_connector::open_companies(gateway);
    // Set last, so it is true only when the whole list has come back.
    list.reached = true;
  } catch (const std::exception& e) {
    list.error = e.what();
  }
  return list;
}

void show_companies(SettingsForm& form, const CompanyList& list, const QString& url) {
  // Clearing an editable box empties its entry, and the first item added to an empty box becomes
  // the current one and writes its name there. The text is therefore kept first and put back
  // after: "Old Co" still stands when the list holds only other names.
  const QString typed = form.company->text();
  {
    const QSignalBlocker quiet(form.company_box);
    form.company_box->clear();
    for (const std::string& name : list.names) form.company_box->addItem(QString::fromStdString(name));
    form.company->setText(typed);  // the list never changes what is typed
  }
  const QString exactly = Words::tr("Exactly as TallyPrime shows it, including any “&”.");
  // This case must be tested first, as a failed call has no names either and would read as "no
  // company open".
  if (!list.reached) {
    form.company_help->setText(
        Words::tr(
            "TallyPrime could not be reached at %1, so its open companies cannot be listed. Type the name.")
            .arg(url) +
        QStringLiteral("\n") + exactly);
  } else if (list.names.empty()) {
    form.company_help->setText(Words::tr("TallyPrime has no company open. Open it there, or type the name.") +
                               QStringLiteral("\n") + exactly);
  } else {
    // %n takes the size of the list and lets a translation choose its plural form; two names give
    // "Pick one of the 2 companies".
    form.company_help->setText(
        QCoreApplication::translate("agent_ui",
                                    "Pick one of the %n companies open in TallyPrime, or type the name.",
                                    nullptr, int(list.names.size())) +
        QStringLiteral("\n") + exactly);
  }
}

void check_key(SettingsForm& form, const std::string& base_url, const std::string& key) {
  // Drops the colour of the previous answer, so the waiting text does not appear in its red or
  // green.
  form.key_check->setStyleSheet(QString());
  form.key_check->setText(Words::tr("Checking the API key with the platform…"));
  // The tab owns the watcher and is also the context of the connection, so the handler runs on the
  // window's thread and is dropped if the tab goes first.
  auto* watcher = new QFutureWatcher<KeyCheck>(form.tab);
  SettingsForm* raw = &form;
  QObject::connect(watcher, &QFutureWatcher<KeyCheck>::finished, form.tab, [raw, watcher] {
    watcher->deleteLater();
    const KeyCheck check = watcher->result();
    // Green for accepted, red for refused, and amber for any other outcome, where the key is
    // neither confirmed nor turned down.
    const char* colour = check.outcome == KeyCheck::Outcome::accepted  ? "#0a7d32"
                         : check.outcome == KeyCheck::Outcome::refused ? "#b91c1c"
                                                                       : "#b45309";
    raw->key_check->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(colour)));
    raw->key_check->setText(QString::fromStdString(check.text));
    // Counted after the label is set, so whoever waits for the count finds the answer already
    // shown.
    ++raw->key_checks_done;
  });
  // The key stays in this call's memory; it is never logged or shown.
  watcher->setFuture(
      form.run_call(QtConcurrent::run([base_url, key] { return check_api_key(base_url, key); })));
}

}  // namespace

std::unique_ptr<SettingsForm> build_settings_form(QWidget* tab, std::filesystem::path path,
                                                  std::function<void(const QString& what)> after_save) {
  // The form owns none of its widgets. They are children of the tab or of widgets within it, and
  // the form holds plain pointers to them.
  auto form = std::make_unique<SettingsForm>();
  form->path = std::move(path);
  form->tab = tab;
  form->after_save = std::move(after_save);

  auto* grid = new QGridLayout(tab);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(18);
  grid->setVerticalSpacing(0);
  grid->setColumnStretch(1, 1);

  int row = 0;
  form->company_box = new QComboBox(tab);
  // Must come before lineEdit() is asked for, which is null on a box that cannot be edited.
  // NoInsert then keeps Enter from adding typed text to the list, which is meant for names
  // TallyPrime gave.
  form->company_box->setEditable(true);
  form->company_box->setInsertPolicy(QComboBox::NoInsert);
  form->company_box->setFixedWidth(entry_width(form->company_box));
  form->company = form->company_box->lineEdit();
  form->company_help = muted_label(QString(), tab);
  row = add_row(grid, row, Words::tr("TallyPrime company"), form->company_box, form->company_help);

  form->api_key = line_entry(tab);
  form->api_key->setEchoMode(QLineEdit::Password);
  // Each character of the key shows as "*".
  form->api_key->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
  auto* key_help = new QWidget(tab);
  {
    auto* column = new QVBoxLayout(key_help);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(muted_label(Words::tr("Leave blank to keep the key already stored."), key_help));
    form->key_check = new QLabel(key_help);
    form->key_check->setWordWrap(true);
    form->key_check->setMaximumWidth(NOTE_WRAP);
    // Takes no room until _save_settings has stored a key that is not blank and shows it.
    form->key_check->hide();
    column->addWidget(form->key_check);
  }
  row = add_row(grid, row, Words::tr("Qalvo API key"), form->api_key, key_help);

  auto* platform_row = new QWidget(tab);
  {
    auto* line = new QHBoxLayout(platform_row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    form->platform_choice = new QComboBox(platform_row);
    form->platform_choice->addItem(Words::tr("Sandbox (test)"), QLatin1String(SANDBOX_CHOICE));
    form->platform_choice->addItem(Words::tr("Live or other address:"), QLatin1String(CUSTOM_CHOICE));
    form->platform_custom = new QLineEdit(platform_row);
    form->platform_custom->setPlaceholderText(QStringLiteral("https://"));
    line->addWidget(form->platform_choice);
    line->addWidget(form->platform_custom, 1);
    // The width is set on the row, so that choice and address together are as wide as the other
    // entries; the address gets what the choice leaves over.
    platform_row->setFixedWidth(entry_width(form->platform_custom));
  }
  form->platform_help = muted_label(QString(), tab);
  row = add_row(grid, row, Words::tr("Qalvo platform"), platform_row, form->platform_help);

  form->prefixes = line_entry(tab);
  row = add_row(grid, row, Words::tr("Invoice numbers starting with"), form->prefixes,
                muted_label(Words::tr("Comma separated. Only these are sent, e.g. ZRS-, INV-"), tab));
  form->poll = line_entry(tab);
  row = add_row(grid, row, Words::tr("Check TallyPrime every"), form->poll,
                muted_label(Words::tr("Seconds."), tab));
  form->tally_url = line_entry(tab);
  row = add_row(grid, row, Words::tr("TallyPrime address"), form->tally_url,
                muted_label(Words::tr("Change only if Tally runs on another machine."), tab));
  form->payment_means = line_entry(tab);
  row = add_row(grid, row, Words::tr("Payment means"), form->payment_means,
                muted_label(Words::tr("Stated on every invoice, e.g. credit_transfer."), tab));
  form->payment_terms = line_entry(tab);
  row = add_row(grid, row, Words::tr("Payment terms"), form->payment_terms,
                muted_label(Words::tr("Stated on every invoice, e.g. Net 30."), tab));
  // The window's language.
  form->language = new QComboBox(tab);
  // Must stay the first item: _load_settings falls back to index 0 when the file names a language
  // that is not in this list.
  form->language->addItem(Words::tr("As Windows is set"), QStringLiteral("auto"));
  // Each language by its own name, so a clerk finds it whichever is shown.
  form->language->addItem(QStringLiteral("English"), QStringLiteral("en"));
  form->language->addItem(QStringLiteral("العربية"), QStringLiteral("ar"));
  row = add_row(grid, row, Words::tr("Language"), form->language,
                muted_label(Words::tr("Used from the next time this window opens."), tab));

  add_gap(grid, row++, 14);
  form->auto_send = new QCheckBox(Words::tr("Send invoices to Qalvo automatically"), tab);
  grid->addWidget(form->auto_send, row++, 1, Qt::AlignLeft);

  add_gap(grid, row++, 20);
  auto* bar = new QHBoxLayout();
  bar->setSpacing(8);
  form->save_btn = new QPushButton(Words::tr("Save settings"), tab);
  form->save_btn->setProperty("primary", true);
  form->reload_btn = new QPushButton(Words::tr("Reload"), tab);
  bar->addWidget(form->save_btn);
  bar->addWidget(form->reload_btn);
  bar->addStretch(1);
  grid->addLayout(bar, row++, 0, 1, 2);

  add_gap(grid, row++, 12);
  form->note = muted_label(QString(), tab);
  form->note->setWordWrap(true);
  form->note->setMaximumWidth(NOTE_WRAP);
  grid->addWidget(form->note, row++, 0, 1, 2);
  // `row` is now the first unused row. It takes all spare height, which keeps the rows above
  // together at the top.
  grid->setRowStretch(row, 1);

  // The handlers keep the form's plain address. It stays good when the unique_ptr is handed to the
  // caller, since only the pointer moves and not the form.
  SettingsForm* raw = form.get();
  QObject::connect(form->save_btn, &QPushButton::clicked, tab, [raw] { _save_settings(*raw); });
  QObject::connect(form->reload_btn, &QPushButton::clicked, tab, [raw] { _load_settings(*raw); });
  // Enter in any field saves, as a clerk expects of a form. The company
  // box hands an Enter on to its entry a second time, so the presses of one
  // turn of the event loop make one save.
  for (QLineEdit* entry : {form->company, form->api_key, form->prefixes, form->poll, form->tally_url,
                           form->platform_custom, form->payment_means, form->payment_terms})
    QObject::connect(entry, &QLineEdit::returnPressed, tab, [raw] {
      // With two presses in one turn, the first sets the flag and starts the timer, the second
      // returns here, and the timer then runs a single save.
      if (raw->save_pending) return;
      raw->save_pending = true;
      QTimer::singleShot(0, raw->tab, [raw] {
        // Cleared before the save, so that an exception from it cannot leave the flag set and
        // later presses of Enter ignored.
        raw->save_pending = false;
        _save_settings(*raw);
      });
    });
  // A new choice only enables or disables the address. Nothing is saved, and the help goes on
  // naming the platform of the saved file until the next load.
  QObject::connect(form->platform_choice, &QComboBox::currentIndexChanged, tab, [raw] {
    const bool custom = raw->platform_choice->currentData().toString() == QLatin1String(CUSTOM_CHOICE);
    raw->platform_custom->setEnabled(custom);
    if (custom) raw->platform_custom->setFocus(Qt::OtherFocusReason);
  });
  // Another TallyPrime address may have other companies open.
  QObject::connect(form->tally_url, &QLineEdit::editingFinished, tab, [raw] {
    // editingFinished also comes when the entry merely loses the focus, so only text the clerk has
    // edited asks TallyPrime again. Resetting the flag keeps the next loss of focus from repeating
    // the question.
    if (raw->tally_url->isModified()) _list_companies(*raw);
    raw->tally_url->setModified(false);
  });

  // Comes last, as it writes to widgets created all through this function.
  _load_settings(*form);
  return form;
}

void _load_settings(SettingsForm& form) {
  const agent_config::YamlValue document = _read_yaml(form.path);
  SettingsView view = settings_view(document);
  form.company->setText(QString::fromStdString(view.fields.company));
  // A blank key means "keep the stored one", so saving a freshly loaded form leaves the key alone.
  // It also lets refresh_settings see any typed key as an edit.
  form.api_key->clear();
  form.prefixes->setText(QString::fromStdString(view.fields.prefixes));
  form.poll->setText(QString::fromStdString(view.fields.poll));
  form.tally_url->setText(QString::fromStdString(view.fields.tally_url));
  form.tally_url->setModified(false);
  form.auto_send->setChecked(view.fields.auto_send);
  show_platform(form, view.fields.platform);
  form.payment_means->setText(QString::fromStdString(view.fields.payment_means));
  form.payment_terms->setText(QString::fromStdString(view.fields.payment_terms));
  // findData gives -1 for a language not offered; max turns that into 0, the "auto" item.
  form.language->setCurrentIndex(
      std::max(0, form.language->findData(QString::fromStdString(view.fields.language))));
  form.note->setText(Words::tr(view.note.c_str()));
  // Read back from the widgets rather than copied from the view, so an untouched form compares
  // equal to it in refresh_settings. It must follow the last widget filled, or the form would look
  // edited at once.
  form.loaded = collect(form);
  _list_companies(form);
}

void refresh_settings(SettingsForm& form) {
  if (same_fields(collect(form), form.loaded)) _load_settings(form);
}

void _list_companies(SettingsForm& form) {
  std::string url = support::trim(form.tally_url->text().toStdString());
  if (url.empty()) url = agent_config::DEFAULT_TALLY_URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Each question gets the next number and its handler keeps it. If question 4 goes out while 3 is
  // under way, the answer to 3 finds the counter at 4 and is not shown.
  const int asked = ++form.company_list_asked;
  auto* watcher = new QFutureWatcher<CompanyList>(form.tab);
  SettingsForm* raw = &form;
  QObject::connect(watcher, &QFutureWatcher<CompanyList>::finished, form.tab, [raw, watcher, asked, url] {
    watcher->deleteLater();
    // An answer overtaken by a later question is not shown.
    if (asked == raw->company_list_asked)
      show_companies(*raw, watcher->result(), QString::fromStdString(url));
    // Overtaken answers count as well, so this number catches up with company_list_asked once no
    // look-up is left.
    ++raw->company_lists_done;
  });
  // Set after the connection is made, or a quick call could finish unnoticed. run_call keeps the
  // future, so the form's destructor can wait for it.
  watcher->setFuture(form.run_call(QtConcurrent::run([url] { return ask_companies(url); })));
}

void _save_settings(SettingsForm& form) {
  // Collected once, before anything is written: the reload below empties the key field, and the
  // check still needs the typed key and platform.
  const SettingsFields fields = collect(form);
  std::optional<SaveRefusal> refusal = save_settings(form.path, fields);
  if (refusal) {
    show_box(form.tab->window(), refusal->kind, QString::fromStdString(refusal->title),
             QString::fromStdString(refusal->text));
    return;
  }
  // Also takes a new `loaded` copy, so what was just saved no longer counts as an edit.
  _load_settings(form);
  // A new key is checked at once against the platform it was saved for.
  const std::string key = support::trim(fields.api_key);
  // A blank key changed nothing in the store, so there is nothing to check and an earlier answer
  // stays on show.
  if (!key.empty()) {
    form.key_check->show();
    check_key(form, platform_address(fields.platform), key);
  }
  // Comes last because the restart offer puts up a box; the key check is already under way by
  // then.
  if (form.after_save) form.after_save(Words::tr("Settings saved."));
}

bool offer_restart(QWidget* parent, bool running, const QString& what, const RestartSteps& steps) {
  if (!running) {
    show_box(parent, BoxKind::information, Words::tr("Saved"),
             what + Words::tr("\n\nThey will be used the next time the connector starts."));
    return false;
  }
  if (!show_box(parent, BoxKind::question, Words::tr("Saved"),
                what + Words::tr("\n\nThe connector needs to restart to use them. Restart now?")))
    return false;
  // The stop may wait up to the call's time limit; the window stays live.
  auto* watcher = new QFutureWatcher<void>(parent);
  // `steps` is captured by value, as the caller's object may be gone before the timers fire. With
  // a delay of 2000, start runs two seconds after the shutdown call ended, and refresh two seconds
  // after start has returned.
  QObject::connect(watcher, &QFutureWatcher<void>::finished, parent, [watcher, parent, steps] {
    watcher->deleteLater();
    QTimer::singleShot(steps.delay_ms, parent, [parent, steps] {
      steps.start();
      QTimer::singleShot(steps.delay_ms, parent, steps.refresh);
    });
  });
  // No result is looked at, so the start follows however the stop ended.
  watcher->setFuture(QtConcurrent::run(steps.shutdown));
  // Says that the restart was begun, not that the agent is running again.
  return true;
}

void StatusWindow::_build_settings_tab(QWidget* tab) {
  // The form scrolls where the window is too low for all of its rows.
  auto* layout = new QVBoxLayout(tab);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(tab);
  scroll->setFrameShape(QFrame::NoFrame);
  // Without this the page would keep its own size, and the stretches in its grid would have no
  // spare room to share out.
  scroll->setWidgetResizable(true);
  auto* form_page = new QWidget(scroll);
  scroll->setWidget(form_page);
  layout->addWidget(scroll);
  settings_form =
      build_settings_form(form_page, settings_file(), [this](const QString& what) { _offer_restart(what); });
}

void StatusWindow::_offer_restart(const QString& what) {
  // Taken before the offer, so the outcome is judged by the state the clerk was asked about,
  // whatever _running has become once the box closes.
  const bool was_running = _running;
  const bool restarting =
      offer_restart(window(), _running, what,
                    RestartSteps{
                        [] { _api("/shutdown", "POST"); },  // the reply does not matter
                        [] { start_agent(); },  // a failed start shows as "Not running" at the refresh
                        [this] { refresh(); },
                    });
  // True only for a running agent and a "No". After a "Yes" the restart is on its way, and a
  // stopped agent takes the settings at its next start, so neither needs the hint.
  _restart_declined = was_running && !restarting;
  if (_restart_declined) hint->setText(Words::tr(RESTART_DUE_HINT));
}

}  // namespace agent_ui
