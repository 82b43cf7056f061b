// For the window's tests: one QApplication for the test program, on Qt's
// offscreen platform, so no display is needed.
#pragma once

#include <QApplication>

#include <cstdlib>

namespace agent_ui::testing_support {

inline QApplication& test_application() {
  static int argc = 1;
  static char name[] = "agent_ui_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return new QApplication(argc, argv);
  }();
  return *app;
}

}  // namespace agent_ui::testing_support
