// For the window's tests: one QApplication for the test program. On Linux
// it is on Qt's offscreen platform, so no display is needed; on Windows (and
// under Wine, on a virtual X display) it is the real desktop's.
#pragma once

#include <QApplication>
#include <QString>

#include <string>
#include <vector>

#include "ui_seams.h"

namespace agent_ui::testing_support {

inline QApplication& test_application() {
  static int argc = 1;
  static char name[] = "agent_ui_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
#ifndef _WIN32
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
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
