#include "agent_ui/settings_tab.h"

#include "agent_ui/agent_calls.h"
#include "agent_ui/settings_form.h"
#include "agent_ui/ui_seams.h"
#include "agent_ui/ui_words.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFutureWatcher>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QSpacerItem>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace agent_ui {

namespace {

struct Row {
  QLineEdit* SettingsForm::*field;
  const char* label;
  const char* help;
};

const Row ROWS[] = {
    {&SettingsForm::company, QT_TRANSLATE_NOOP("agent_ui", "TallyPrime company"),
     QT_TRANSLATE_NOOP("agent_ui", "Exactly as TallyPrime shows it, including any “&”.")},
    {&SettingsForm::api_key, QT_TRANSLATE_NOOP("agent_ui", "Qalvo API key"),
     QT_TRANSLATE_NOOP("agent_ui", "Leave blank to keep the key already stored.")},
    {&SettingsForm::prefixes, QT_TRANSLATE_NOOP("agent_ui", "Invoice numbers starting with"),
     QT_TRANSLATE_NOOP("agent_ui", "Comma separated. Only these are sent, e.g. ZRS-, INV-")},
    {&SettingsForm::poll, QT_TRANSLATE_NOOP("agent_ui", "Check TallyPrime every"),
     QT_TRANSLATE_NOOP("agent_ui", "Seconds.")},
    {&SettingsForm::tally_url, QT_TRANSLATE_NOOP("agent_ui", "TallyPrime address"),
     QT_TRANSLATE_NOOP("agent_ui", "Change only if Tally runs on another machine.")},
};

const int ENTRY_CHARS = 46;
const int NOTE_WRAP = 700;

void add_gap(QGridLayout* grid, int row, int height) {
  grid->addItem(new QSpacerItem(0, height, QSizePolicy::Minimum, QSizePolicy::Fixed), row, 0);
}

QLabel* muted_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setProperty("role", "key");  // drawn in MUTED by the window
  return label;
}

SettingsFields collect(const SettingsForm& form) {
  SettingsFields fields;
  fields.company = form.company->text().toStdString();
  fields.api_key = form.api_key->text().toStdString();
  fields.prefixes = form.prefixes->text().toStdString();
  fields.poll = form.poll->text().toStdString();
  fields.tally_url = form.tally_url->text().toStdString();
  fields.auto_send = form.auto_send->isChecked();
  fields.language = form.language->currentData().toString().toStdString();
  return fields;
}

}  // namespace

std::unique_ptr<SettingsForm> build_settings_form(QWidget* tab, std::filesystem::path path,
                                                  std::function<void(const QString& what)> after_save) {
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
  for (const Row& field_row : ROWS) {
    auto* entry = new QLineEdit(tab);
    entry->setFixedWidth(entry->fontMetrics().horizontalAdvance(QLatin1Char('0')) * ENTRY_CHARS + 12);
    form.get()->*field_row.field = entry;
    add_gap(grid, row++, 6);
    grid->addWidget(new QLabel(Words::tr(field_row.label), tab), row, 0, Qt::AlignLeft | Qt::AlignVCenter);
    grid->addWidget(entry, row++, 1, Qt::AlignLeft);
    grid->addWidget(muted_label(Words::tr(field_row.help), tab), row++, 1, Qt::AlignLeft);
  }
  // The window's language, one row like the others.
  form->language = new QComboBox(tab);
  form->language->addItem(Words::tr("As Windows is set"), QStringLiteral("auto"));
  // Each language by its own name, so a clerk finds it whichever is shown.
  form->language->addItem(QStringLiteral("English"), QStringLiteral("en"));
  form->language->addItem(QStringLiteral("العربية"), QStringLiteral("ar"));
  add_gap(grid, row++, 6);
  grid->addWidget(new QLabel(Words::tr("Language"), tab), row, 0, Qt::AlignLeft | Qt::AlignVCenter);
  grid->addWidget(form->language, row++, 1, Qt::AlignLeft);
  grid->addWidget(muted_label(Words::tr("Used from the next time this window opens."), tab), row++, 1,
                  Qt::AlignLeft);

  form->api_key->setEchoMode(QLineEdit::Password);
  // Each character of the key shows as "*".
  form->api_key->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));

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
  grid->setRowStretch(row, 1);

  SettingsForm* raw = form.get();
  QObject::connect(form->save_btn, &QPushButton::clicked, tab, [raw] { _save_settings(*raw); });
  QObject::connect(form->reload_btn, &QPushButton::clicked, tab, [raw] { _load_settings(*raw); });
  // Enter in any field saves, as a clerk expects of a form.
  for (QLineEdit* entry : {form->company, form->api_key, form->prefixes, form->poll, form->tally_url})
    QObject::connect(entry, &QLineEdit::returnPressed, tab, [raw] { _save_settings(*raw); });

  _load_settings(*form);
  return form;
}

void _load_settings(SettingsForm& form) {
  SettingsView view = settings_view(_read_yaml(form.path));
  form.company->setText(QString::fromStdString(view.fields.company));
  form.api_key->clear();
  form.prefixes->setText(QString::fromStdString(view.fields.prefixes));
  form.poll->setText(QString::fromStdString(view.fields.poll));
  form.tally_url->setText(QString::fromStdString(view.fields.tally_url));
  form.auto_send->setChecked(view.fields.auto_send);
  form.language->setCurrentIndex(
      std::max(0, form.language->findData(QString::fromStdString(view.fields.language))));
  form.note->setText(Words::tr(view.note.c_str()));
}

void _save_settings(SettingsForm& form) {
  std::optional<SaveRefusal> refusal = save_settings(form.path, collect(form));
  if (refusal) {
    show_box(form.tab->window(), refusal->kind, QString::fromStdString(refusal->title),
             QString::fromStdString(refusal->text));
    return;
  }
  _load_settings(form);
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
  QObject::connect(watcher, &QFutureWatcher<void>::finished, parent, [watcher, parent, steps] {
    watcher->deleteLater();
    QTimer::singleShot(steps.delay_ms, parent, [parent, steps] {
      steps.start();
      QTimer::singleShot(steps.delay_ms, parent, steps.refresh);
    });
  });
  watcher->setFuture(QtConcurrent::run(steps.shutdown));
  return true;
}

void StatusWindow::_build_settings_tab(QWidget* tab) {
  settings_form =
      build_settings_form(tab, settings_file(), [this](const QString& what) { _offer_restart(what); });
}

void StatusWindow::_offer_data_restart(const QString& what) {
  if (_restart_declined) {
    hint->setText(what + QStringLiteral(" ") + Words::tr(RESTART_DUE_HINT));
    return;
  }
  _offer_restart(what);
}

void StatusWindow::_offer_restart(const QString& what) {
  const bool was_running = _running;
  const bool restarting =
      offer_restart(window(), _running, what,
                    RestartSteps{
                        [] { _api("/shutdown", "POST"); },  // the reply does not matter
                        [] { start_agent(); },  // a failed start shows as "Not running" at the refresh
                        [this] { refresh(); },
                    });
  _restart_declined = was_running && !restarting;
  if (_restart_declined) hint->setText(Words::tr(RESTART_DUE_HINT));
}

}  // namespace agent_ui
