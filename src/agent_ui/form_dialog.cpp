#include "agent_ui/form_dialog.h"

#include "agent_ui/ui_seams.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

namespace agent_ui {

namespace {

QString _q(const std::string& text) {
  return QString::fromStdString(text);
}

// Room for `chars` digits, as wide entries are measured, plus the frame.
int _chars_wide(const QWidget* widget, int chars) {
  return QFontMetrics(widget->font()).horizontalAdvance(QString(chars, QChar('0'))) + 12;
}

int _floor_div(int a, int b) {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

void _run_modal(FormDialog& form) {
  form._place();
  form.dialog()->setWindowModality(Qt::ApplicationModal);
  form.dialog()->exec();
}

}  // namespace

FormRunner& form_runner() {
  static FormRunner runner = _run_modal;
  return runner;
}

QPoint form_position(const QRect& parent, const QSize& dialog) {
  int left = parent.left() + _floor_div(parent.width() - dialog.width(), 2);
  int top = parent.top() + _floor_div(parent.height() - dialog.height(), 3);
  return QPoint(std::max(left, 0), std::max(top, 0));
}

FormDialog::FormDialog(QWidget* parent, const QString& title, std::vector<FormField> fields,
                       const ordered_json& values, std::set<std::string> required_keys, FormCheck check)
    : required(std::move(required_keys)),
      fields_(std::move(fields)),
      check_(std::move(check)),
      dialog_(new QDialog(parent)) {
  QDialog* d = dialog_;
  d->setWindowTitle(title);
  d->setObjectName("FormDialog");
  d->setStyleSheet("QDialog#FormDialog { background: white; }");

  auto* outer = new QVBoxLayout(d);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  // The form keeps the size its fields need: it is not resizable.
  outer->setSizeConstraint(QLayout::SetFixedSize);

  auto* grid = new QGridLayout();
  grid->setContentsMargins(18, 16 + 5, 18, 16 + 5);
  grid->setHorizontalSpacing(14);
  grid->setVerticalSpacing(10);
  grid->setColumnStretch(1, 1);
  int row = 0;
  for (const FormField& field : fields_) {
    auto* label = new QLabel(_q(field.label), d);
    grid->addWidget(label, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
    auto found = values.is_object() ? values.find(field.key) : values.end();
    const ordered_json* value = (values.is_object() && found != values.end()) ? &*found : nullptr;
    QWidget* widget = nullptr;
    if (field.kind == "choice") {
      auto* combo = new QComboBox(d);
      combo->setEditable(false);
      for (const std::string& choice : field.choices) combo->addItem(_q(choice));
      std::string text = value_text(value);
      int index = combo->findText(_q(text), Qt::MatchExactly | Qt::MatchCaseSensitive);
      if (index < 0 && !text.empty()) {
        // A stored value the form does not offer stays until another is picked.
        combo->addItem(_q(text));
        index = combo->count() - 1;
      }
      combo->setCurrentIndex(index);
      combo->setMinimumWidth(_chars_wide(combo, 30));
      widget = combo;
    } else if (field.kind == "bool") {
      auto* box = new QCheckBox(d);
      box->setChecked(value != nullptr && value->is_boolean() && value->get<bool>());
      widget = box;
    } else {
      auto* entry = new QLineEdit(_q(value_text(value)), d);
      if (field.kind == "secret") {
        entry->setEchoMode(QLineEdit::Password);
        entry->setStyleSheet("lineedit-password-character: 42;");
      }
      entry->setMinimumWidth(_chars_wide(entry, 32));
      widget = entry;
    }
    label->setBuddy(widget);
    grid->addWidget(widget, row, 1);
    widgets_[field.key] = widget;
    ++row;
  }
  outer->addLayout(grid);

  auto* buttons = new QHBoxLayout();
  buttons->setContentsMargins(18, 0, 18, 16);
  buttons->setSpacing(0);
  buttons->addStretch(1);
  auto* save = new QPushButton(tr("Save"), d);
  auto* cancel = new QPushButton(tr("Cancel"), d);
  save->setDefault(true);
  buttons->addWidget(save);
  buttons->addSpacing(8);
  buttons->addWidget(cancel);
  outer->addLayout(buttons);

  QObject::connect(save, &QPushButton::clicked, d, [this] { _save(); });
  QObject::connect(cancel, &QPushButton::clicked, d, &QDialog::reject);

  form_runner()(*this);
}

FormDialog::~FormDialog() {
  delete dialog_.data();
}

QWidget* FormDialog::field_widget(const std::string& key) const {
  auto found = widgets_.find(key);
  return found == widgets_.end() ? nullptr : found->second;
}

ordered_json FormDialog::vars() const {
  ordered_json values = ordered_json::object();
  for (const FormField& field : fields_) {
    QWidget* widget = widgets_.at(field.key);
    if (auto* combo = qobject_cast<QComboBox*>(widget)) {
      values[field.key] = combo->currentIndex() < 0 ? std::string() : combo->currentText().toStdString();
    } else if (auto* box = qobject_cast<QCheckBox*>(widget)) {
      values[field.key] = box->isChecked();
    } else {
      values[field.key] = qobject_cast<QLineEdit*>(widget)->text().toStdString();
    }
  }
  return values;
}

void FormDialog::set_var(const std::string& key, const ordered_json& value) {
  QWidget* widget = field_widget(key);
  if (widget == nullptr) throw std::invalid_argument("no field " + key);
  if (auto* combo = qobject_cast<QComboBox*>(widget)) {
    int index = combo->findText(_q(value.get<std::string>()), Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0) throw std::invalid_argument("not a choice of " + key + ": " + value.get<std::string>());
    combo->setCurrentIndex(index);
  } else if (auto* box = qobject_cast<QCheckBox*>(widget)) {
    box->setChecked(value.get<bool>());
  } else {
    qobject_cast<QLineEdit*>(widget)->setText(_q(value.get<std::string>()));
  }
}

void FormDialog::_save() {
  ordered_json values = vars();
  if (missing_required(values, required)) {
    show_box(dialog_, BoxKind::warning, tr("Required"), tr("Please fill in every required field."));
    return;
  }
  if (check_) {
    if (std::optional<Refusal> refusal = check_(values)) {
      show_box(dialog_, BoxKind::warning, _q(refusal->title), _q(refusal->text));
      if (QWidget* field = field_widget(refusal->field)) {
        field->setFocus(Qt::OtherFocusReason);
        if (auto* entry = qobject_cast<QLineEdit*>(field)) entry->selectAll();
      }
      return;
    }
  }
  result = std::move(values);
  dialog_->accept();
}

void FormDialog::_place() {
  QWidget* parent = dialog_->parentWidget();
  if (parent == nullptr) return;
  dialog_->adjustSize();
  QRect area(parent->mapToGlobal(QPoint(0, 0)), parent->size());
  dialog_->move(form_position(area, dialog_->size()));
}

}  // namespace agent_ui
