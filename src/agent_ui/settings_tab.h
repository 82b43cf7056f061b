// The Settings tab's widgets and the restart offer. The logic they call
// lives in settings_form.h; these only show and collect.
#pragma once

#include "agent_ui/settings_form.h"
#include "agent_ui/status_window.h"

#include <QFuture>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace agent_ui {

struct SettingsForm {
  SettingsForm() = default;
  SettingsForm(const SettingsForm&) = delete;
  SettingsForm& operator=(const SettingsForm&) = delete;
  // The calls still out (the company list, the key check) end before the
  // form does: a thread left running would outlive the libraries it uses.
  ~SettingsForm() {
    for (QFuture<void>& call : calls) call.waitForFinished();
  }
  // Starts `call` off the window's thread and keeps it among `calls`.
  template <typename Result>
  QFuture<Result> run_call(QFuture<Result> call) {
    std::erase_if(calls, [](const QFuture<void>& done) { return done.isFinished(); });
    calls.push_back(QFuture<void>(call));
    return call;
  }
  std::vector<QFuture<void>> calls;

  std::filesystem::path path;  // the file edited, fixed for the window's life
  QWidget* tab = nullptr;
  // The company: typed, or picked from the companies open in TallyPrime
  // (`company` is the box's own entry).
  QComboBox* company_box = nullptr;
  QLineEdit* company = nullptr;
  QLabel* company_help = nullptr;
  QLineEdit* api_key = nullptr;
  // What the platform said of the key saved last; empty until a key is saved.
  QLabel* key_check = nullptr;
  // Where invoices go: the sandbox, or an address typed in `platform_custom`
  // (the live platform's, or one Qalvo support gives).
  QComboBox* platform_choice = nullptr;
  QLineEdit* platform_custom = nullptr;
  QLabel* platform_help = nullptr;
  QLineEdit* prefixes = nullptr;
  QLineEdit* poll = nullptr;
  QLineEdit* tally_url = nullptr;
  QLineEdit* payment_means = nullptr;
  QLineEdit* payment_terms = nullptr;
  QCheckBox* auto_send = nullptr;
  // ui.language: "auto", "en" or "ar" as each item's data.
  QComboBox* language = nullptr;
  QPushButton* save_btn = nullptr;
  QPushButton* reload_btn = nullptr;
  QLabel* note = nullptr;
  // Runs after a successful save with "Settings saved." (the restart offer).
  std::function<void(const QString& what)> after_save;

  // The fields as last loaded from the file, to tell whether the clerk has
  // changed anything since.
  SettingsFields loaded;
  // Finished look-ups of the open companies and key checks (tests wait on
  // them); a look-up's answer is shown only when it is the latest asked.
  int company_lists_done = 0;
  int key_checks_done = 0;
  int company_list_asked = 0;
  bool save_pending = false;  // an Enter's save waits for the event loop
};

// The form's choice of platform.
inline constexpr const char* SANDBOX_CHOICE = "sandbox";
inline constexpr const char* CUSTOM_CHOICE = "custom";

// Builds the form into `tab` and loads it from `path`.
std::unique_ptr<SettingsForm> build_settings_form(QWidget* tab, std::filesystem::path path,
                                                  std::function<void(const QString& what)> after_save);

// Fills the form from the file; a stored key is never shown. Then asks
// TallyPrime, off the window's thread, which companies it has open.
void _load_settings(SettingsForm& form);

// The Refresh button: the form is loaded again from the file unless the
// clerk has changed something in it since it was loaded.
void refresh_settings(SettingsForm& form);

// Asks TallyPrime at the form's address for its open companies, off the
// window's thread, and offers them in the company box; when TallyPrime
// cannot be reached, the box stays a text field and its note says why.
void _list_companies(SettingsForm& form);

// "Save settings": a warning or "Could not save" box and the form kept as
// typed, or the file written, the form reloaded and after_save run.
void _save_settings(SettingsForm& form);

// What a restart does, step by step. `shutdown` runs off the window's
// thread; the others on it.
struct RestartSteps {
  std::function<void()> shutdown;
  std::function<void()> start;
  std::function<void()> refresh;
  int delay_ms = FOLLOW_UP_MS;
};

// The restart offer: an information box when the agent is not running;
// otherwise asks, and on "Yes" stops the agent, starts it `delay_ms` after
// the stop was answered and refreshes `delay_ms` after that. Boxes and
// timers belong to `parent`. True when the restart was started.
bool offer_restart(QWidget* parent, bool running, const QString& what, const RestartSteps& steps);

}  // namespace agent_ui
