#include "agent_ui/ui_seams.h"

#include "agent_ui/ui_words.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace agent_ui {

namespace {

bool _qt_box(QWidget* parent, BoxKind kind, const QString& title, const QString& text) {
  const QMessageBox::Icon icon = kind == BoxKind::information ? QMessageBox::Information
                                 : kind == BoxKind::warning   ? QMessageBox::Warning
                                 : kind == BoxKind::error     ? QMessageBox::Critical
                                                              : QMessageBox::Question;
  const bool question = kind == BoxKind::question;
  QMessageBox box(icon, title, text, question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, parent);
  // The buttons' words are the window's own, so they follow its language.
  if (question) {
    box.button(QMessageBox::Yes)->setText(Words::tr("Yes"));
    box.button(QMessageBox::No)->setText(Words::tr("No"));
  } else {
    box.button(QMessageBox::Ok)->setText(Words::tr("OK"));
  }
  return box.exec() == QMessageBox::Yes || !question;
}

QString _qt_save_file(QWidget* parent, const QString& title, const QString& suggested,
                      const QString& filter) {
  return QFileDialog::getSaveFileName(parent, title, suggested, filter);
}

}  // namespace

SaveFileFunction& save_file_dialog() {
  static SaveFileFunction function = _qt_save_file;
  return function;
}

MessageBoxFunction& message_box() {
  static MessageBoxFunction function = _qt_box;
  return function;
}

bool show_box(QWidget* parent, BoxKind kind, const QString& title, const QString& text) {
  return message_box()(parent, kind, title, text);
}

}  // namespace agent_ui
