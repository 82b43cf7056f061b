// The window process's entry: agent_ui::main, and whether a window can be
// opened here at all.
#include "agent_config/data_dir.h"
#include "agent_config/settings_table.h"
#include "agent_ui/agent_ui.h"
#include "agent_ui/status_window.h"
#include "agent_ui/ui_language.h"
#include "agent_ui/ui_seams.h"
#include "platform/platform.h"

#include <QApplication>
#include <QSysInfo>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>

namespace agent_ui {

namespace {

bool _env_set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

}  // namespace

bool window_can_open(std::string* reason) {
  if (QCoreApplication::instance() || _env_set("QT_QPA_PLATFORM")) return true;
  // Windows and macOS always have a desktop; elsewhere Qt needs a display
  // server, and without one it would end the process instead of failing.
  const QString kernel = QSysInfo::kernelType();
  if (kernel == QLatin1String("winnt") || kernel == QLatin1String("darwin")) return true;
  if (_env_set("DISPLAY") || _env_set("WAYLAND_DISPLAY")) return true;
  if (reason) *reason = "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
  return false;
}

int main() {
  static int argc = 1;
  static char name[] = "qalvo_tally_agent";
  static char* argv[] = {name, nullptr};
  std::unique_ptr<QApplication> app;
  try {
    std::string reason;
    if (!window_can_open(&reason)) throw std::runtime_error(reason);
    if (!QCoreApplication::instance()) app = std::make_unique<QApplication>(argc, argv);
    // The language is read once, at the window's start: a change in the
    // Settings tab shows from the next start.
    const std::string language = agent_config::ui_language();
    if (!use_language(language))
      std::cout << "status window: the " << language << " translation could not be loaded - using English"
                << std::endl;
    StatusWindow window;
    return window.run();
  } catch (const std::exception& e) {
    std::cout << "status window failed: " << e.what() << std::endl;
    if (!QCoreApplication::instance()) return 1;
    const QString text = Words::tr(
                             "The status window could not open.\n\n%1\n\nThe connector itself is "
                             "unaffected. See:\n%2")
                             .arg(QString::fromStdString(e.what()),
                                  QString::fromStdString(platform::path_to_utf8(agent_config::log_path())));
    try {
      show_box(nullptr, BoxKind::error, QStringLiteral("Qalvo Tally Connector"), text);
    } catch (...) {
    }
    return 1;
  }
}

}  // namespace agent_ui
