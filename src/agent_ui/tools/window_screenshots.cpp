// window_screenshots <folder>: opens the status window on the running agent
// (AGENT_BIND_PORT) and writes a PNG of each of its tabs into <folder>, for
// the README. Run it under Qt's offscreen platform or a virtual display.
// The window speaks the language of the settings (QALVO_UI_LANGUAGE,
// ui.language); Arabic pictures are named "<tab>-ar.png".
#include "agent_config/initialise.h"
#include "agent_config/settings_table.h"
#include "agent_ui/agent_calls.h"
#include "agent_ui/history_tab.h"
#include "agent_ui/status_window.h"
#include "agent_ui/ui_language.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QTabWidget>
#include <QThread>
#include <QTreeWidget>

#include <filesystem>
#include <iostream>

namespace {

// Runs the event loop until `done` holds or `seconds` have passed.
template <typename Condition>
bool _wait(Condition done, int seconds) {
  QDeadlineTimer deadline(seconds * 1000);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(20);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: window_screenshots <folder>\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  agent_config::initialise();
  QApplication app(argc, argv);
  const std::string language = agent_config::ui_language();
  if (!agent_ui::use_language(language)) {
    std::cerr << "the " << language << " translation is not built into the program\n";
    return 1;
  }
  const std::string suffix = language == "en" ? "" : "-" + language;

  agent_ui::StatusWindow window;
  window.window()->show();
  // The pictures show a connector at work: wait until it has looked at
  // TallyPrime and has something in its activity list.
  const bool ready = _wait(
      [&] {
        if (window._refreshes_done() > 0 && !window._refresh_pending()) window.refresh();
        // The headline's level, not its words: those are in the window's language.
        const std::optional<nlohmann::ordered_json> watch = agent_ui::_api("/watch");
        const bool sending = watch && watch->is_object() && (*watch)["headline"].is_object() &&
                             (*watch)["headline"].value("level", "") == "ok";
        return sending && window.tree->topLevelItemCount() > 0;
      },
      60);
  if (!ready) {
    std::cerr << "the agent did not come up (the window says \"" << window.state_label->text().toStdString()
              << "\")\n";
    return 1;
  }

  const char* names[] = {"status_tab",    "activity_tab", "history_tab", "settings_tab",
                         "customers_tab", "item_vat_tab", "log_tab"};
  for (int i = 0; i < window.notebook->count() && i < 7; ++i) {
    window.notebook->setCurrentIndex(i);
    _wait([] { return false; }, 1);  // let the tab lay itself out and paint
    if (names[i] == std::string("history_tab")) _wait([&] { return window.history->loads_done > 0; }, 10);
    const std::filesystem::path file = folder / (std::string(names[i]) + suffix + ".png");
    if (!window.window()->grab().save(QString::fromStdString(file.string()), "PNG")) {
      std::cerr << "could not write " << file << "\n";
      return 1;
    }
    std::cout << file.string() << "\n";
  }
  return 0;
}
