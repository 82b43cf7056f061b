// The Settings tab's widgets and the restart offer. The logic they call
// lives in settings_form.h; these only show and collect.
#pragma once

#include "agent_ui/status_window.h"

#include <QString>

#include <filesystem>
#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace agent_ui {

struct SettingsForm {
  std::filesystem::path path;  // the file edited, fixed for the window's life
  QWidget* tab = nullptr;
  QLineEdit* company = nullptr;
  QLineEdit* api_key = nullptr;
  QLineEdit* prefixes = nullptr;
  QLineEdit* poll = nullptr;
  QLineEdit* tally_url = nullptr;
  QCheckBox* auto_send = nullptr;
  // ui.language: "auto", "en" or "ar" as each item's data.
  QComboBox* language = nullptr;
  QPushButton* save_btn = nullptr;
  QPushButton* reload_btn = nullptr;
  QLabel* note = nullptr;
  // Runs after a successful save with "Settings saved." (the restart offer).
  std::function<void(const QString& what)> after_save;
};

// Builds the form into `tab` and loads it from `path`.
std::unique_ptr<SettingsForm> build_settings_form(QWidget* tab, std::filesystem::path path,
                                                  std::function<void(const QString& what)> after_save);

// Fills the form from the file; a stored key is never shown.
void _load_settings(SettingsForm& form);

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
