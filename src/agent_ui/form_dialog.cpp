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
#include <QSignalBlocker>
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

// The initial value of the field `field` follows, or nullptr.
const ordered_json* _followed_value(const ordered_json& values, const FormField& field) {
  if (field.follows.empty() || !values.is_object()) return nullptr;
  auto found = values.find(field.follows);
  return found == values.end() ? nullptr : &*found;
}

// Fills a choice with what it offers while the followed field holds
// `followed` (nullptr: it follows none, or that has no value), picking
// `current`. A current value the choice does not offer is shown and given
// back when `keep_unlisted` (as stored, until another is picked); else the
// first offered choice is picked.
void _fill_choices(QComboBox* combo, const FormField& field, const std::string& current,
                   const ordered_json* followed, bool keep_unlisted) {
  const QSignalBlocker quiet(combo);
  combo->clear();
  const std::string followed_text = value_text(followed);
  for (std::size_t i = 0; i < field.choices.size(); ++i) {
    const std::string& choice = field.choices[i];
    if (field.offers && !field.follows.empty() && !field.offers(followed_text, choice)) continue;
    const std::string& shown = i < field.choice_labels.size() ? field.choice_labels[i] : choice;
    combo->addItem(_q(shown), _q(choice));
  }
  int index = combo->findData(_q(current));
  if (index < 0 && !current.empty() && keep_unlisted) {
    combo->addItem(_q(current), _q(current));
    index = combo->count() - 1;
  }
  if (index < 0 && !keep_unlisted && combo->count() > 0) index = 0;
  combo->setCurrentIndex(index);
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
      _fill_choices(combo, field, value_text(value), _followed_value(values, field), true);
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

  // A choice that follows another is filled afresh when that one changes.
  for (const FormField& field : fields_) {
    if (field.kind != "choice" || field.follows.empty()) continue;
    auto* follower = qobject_cast<QComboBox*>(widgets_[field.key]);
    auto* followed = qobject_cast<QComboBox*>(field_widget(field.follows));
    if (follower == nullptr || followed == nullptr) continue;
    QObject::connect(followed, &QComboBox::currentIndexChanged, d, [follower, followed, field] {
      const ordered_json now =
          followed->currentIndex() < 0 ? std::string() : followed->currentData().toString().toStdString();
      _fill_choices(follower, field, follower->currentData().toString().toStdString(), &now, false);
    });
  }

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
      values[field.key] =
          combo->currentIndex() < 0 ? std::string() : combo->currentData().toString().toStdString();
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
    int index = combo->findData(_q(value.get<std::string>()));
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
