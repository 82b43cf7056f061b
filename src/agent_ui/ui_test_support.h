// For the window's tests: one QApplication for the test program, on Qt's
// offscreen platform, so no display is needed.
#pragma once

#include <QApplication>
#include <QString>

#include <cstdlib>
#include <string>
#include <vector>

#include "ui_seams.h"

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

// A message box the window would have shown.
struct Box {
  QWidget* parent;
  BoxKind kind;
  std::string title, text;
};

// Records every box instead of showing it, answering questions with
// `answer`; puts the real boxes back when it goes.
struct BoxRecorder {
  std::vector<Box> boxes;
  bool answer = true;
  MessageBoxFunction saved = message_box();

  BoxRecorder() {
    message_box() = [this](QWidget* parent, BoxKind kind, const QString& title, const QString& text) {
      boxes.push_back({parent, kind, title.toStdString(), text.toStdString()});
      return answer;
    };
  }
  ~BoxRecorder() { message_box() = saved; }
  BoxRecorder(const BoxRecorder&) = delete;
  BoxRecorder& operator=(const BoxRecorder&) = delete;
};

}  // namespace agent_ui::testing_support
