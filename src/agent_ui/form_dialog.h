// A modal form of labelled fields over the window, for editing one record
// of parties.json or items.json. Constructing it shows it and returns when it
// is closed; `result` then holds what was saved, or nothing.
#pragma once

#include "agent_ui/editor_files.h"
#include "agent_ui/ui_words.h"

#include <QDialog>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QWidget;

namespace agent_ui {

// Checks the collected values once every required field is filled: a
// refusal keeps the form open, as typed, with the cursor in its field.
using FormCheck = std::function<std::optional<Refusal>(const ordered_json& values)>;

class FormDialog {
  Q_DECLARE_TR_FUNCTIONS(agent_ui)

 public:
  // `values` gives each field's current value by key; `required` the keys
  // that must not be left blank; `check` what else must hold to save.
  FormDialog(QWidget* parent, const QString& title, std::vector<FormField> fields, const ordered_json& values,
             std::set<std::string> required = {}, FormCheck check = {});
  ~FormDialog();
  FormDialog(const FormDialog&) = delete;
  FormDialog& operator=(const FormDialog&) = delete;

  // The collected values in field order, once "Save" succeeded.
  std::optional<ordered_json> result;
  std::set<std::string> required;

  // Each field's current value as the form gives it back: texts untrimmed,
  // the picked choice, a check box as a boolean.
  ordered_json vars() const;
  // Types or picks a value as the clerk would; a choice must be one the
  // field offers (tests).
  void set_var(const std::string& key, const ordered_json& value);

  QDialog* dialog() const { return dialog_; }
  QWidget* field_widget(const std::string& key) const;

  // "Save": refuses with the "Required" warning while a required field is
  // blank, or with the check's warning, keeping the form open; else sets
  // `result` and closes.
  void _save();
  // Over the parent, centred and one third down.
  void _place();

 private:
  std::vector<FormField> fields_;
  FormCheck check_;
  std::map<std::string, QWidget*> widgets_;
  // Owned by the form; the parent window would delete it first only if it
  // went away while the form is open.
  QPointer<QDialog> dialog_;
};

// Runs a constructed form until it is closed: by default places it and runs
// it modally. Tests put in a function that fills the fields and presses a
// button instead of waiting for a person.
using FormRunner = std::function<void(FormDialog&)>;
FormRunner& form_runner();

// Top-left corner of a dialog over `parent` (its area on the screen):
// horizontally centred, one third down, divisions rounded down, never
// negative.
QPoint form_position(const QRect& parent, const QSize& dialog);

}  // namespace agent_ui
