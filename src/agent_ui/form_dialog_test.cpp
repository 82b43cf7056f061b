#include "agent_ui/form_dialog.h"

#include "agent_ui/ui_seams.h"
#include "agent_ui/ui_test_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace agent_ui {
namespace {

struct Box {
  QWidget* parent;
  BoxKind kind;
  std::string title, text;
};

// Runs each form with `script` instead of waiting for a person, and records
// the message boxes instead of showing them.
class FormDialogTest : public testing::Test {
 protected:
  FormDialogTest() {
    saved_runner_ = form_runner();
    saved_box_ = message_box();
    form_runner() = [this](FormDialog& form) {
      form.dialog()->show();
      script(form);
    };
    message_box() = [this](QWidget* parent, BoxKind kind, const QString& title, const QString& text) {
      boxes.push_back({parent, kind, title.toStdString(), text.toStdString()});
      return true;
    };
  }
  ~FormDialogTest() override {
    form_runner() = saved_runner_;
    message_box() = saved_box_;
  }

  static void click(FormDialog& form, const char* label) {
    for (QPushButton* button : form.dialog()->findChildren<QPushButton*>()) {
      if (button->text() == label) {
        QTest::mouseClick(button, Qt::LeftButton);
        return;
      }
    }
    FAIL() << "no button " << label;
  }

  QApplication& app_ = testing_support::test_application();
  std::function<void(FormDialog&)> script = [](FormDialog&) {};
  std::vector<Box> boxes;
  QWidget parent_;
  FormRunner saved_runner_;
  MessageBoxFunction saved_box_;
};

const std::vector<FormField> FIELDS = {
    {"name", "Name", "text", {}},
    {"secret", "Key", "secret", {}},
    {"kind", "Kind", "choice", {"", "CR", "TIN"}},
    {"category", "Category", "choice", {"standard", "zero"}},
    {"flag", "Flag", "bool", {}},
    {"other", "Other", "anything", {}},
};

TEST_F(FormDialogTest, FieldsOpenWithTheStoredValuesAndGiveThemBackAsTheKindsSay) {
  ordered_json seen;
  script = [&](FormDialog& form) {
    seen = form.vars();
    EXPECT_EQ(qobject_cast<QLineEdit*>(form.field_widget("secret"))->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(qobject_cast<QComboBox*>(form.field_widget("kind"))->isEditable());
    EXPECT_TRUE(qobject_cast<QLineEdit*>(form.field_widget("other")));
    EXPECT_TRUE(form.dialog()->isVisible());
  };
  FormDialog form(&parent_, "Customer", FIELDS,
                  {{"name", " Gulf "}, {"secret", 0}, {"kind", "PASSPORT"}, {"flag", true}, {"other", 12}});
  EXPECT_EQ(form.dialog()->windowTitle(), "Customer");
  // The stored scheme the form does not offer is shown and given back; an
  // absent category shows nothing and gives "".
  EXPECT_EQ(seen, (ordered_json{{"name", " Gulf "},
                                {"secret", ""},
                                {"kind", "PASSPORT"},
                                {"category", ""},
                                {"flag", true},
                                {"other", "12"}}));
  EXPECT_FALSE(form.result);
}

TEST_F(FormDialogTest, SaveRefusesABlankRequiredFieldAndKeepsWhatWasTyped) {
  int attempts = 0;
  script = [&](FormDialog& form) {
    form.set_var("name", "   ");
    form.set_var("kind", "TIN");
    click(form, "Save");
    ++attempts;
    EXPECT_FALSE(form.result);
    EXPECT_TRUE(form.dialog()->isVisible());
    EXPECT_EQ(form.vars()["kind"], "TIN");
    form.set_var("name", " Gulf ");
    form.set_var("category", "zero");
    click(form, "Save");
  };
  FormDialog form(&parent_, "Customer", FIELDS, ordered_json::object(), {"name", "category"});
  EXPECT_EQ(attempts, 1);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].parent, form.dialog());
  EXPECT_EQ(boxes[0].kind, BoxKind::warning);
  EXPECT_EQ(boxes[0].title, "Required");
  EXPECT_EQ(boxes[0].text, "Please fill in every required field.");
  ASSERT_TRUE(form.result);
  EXPECT_EQ(*form.result, (ordered_json{{"name", " Gulf "},
                                        {"secret", ""},
                                        {"kind", "TIN"},
                                        {"category", "zero"},
                                        {"flag", false},
                                        {"other", ""}}));
  EXPECT_FALSE(form.dialog()->isVisible());
  EXPECT_THROW(
      {
        script = [](FormDialog& f) { f.set_var("category", "reduced"); };
        FormDialog again(&parent_, "Customer", FIELDS, ordered_json::object());
      },
      std::invalid_argument);
}

TEST_F(FormDialogTest, CancelEscapeAndClosingGiveNoResult) {
  const std::vector<std::pair<const char*, std::function<void(FormDialog&)>>> ways = {
      {"Cancel", [](FormDialog& form) { click(form, "Cancel"); }},
      {"Escape", [](FormDialog& form) { QTest::keyClick(form.dialog(), Qt::Key_Escape); }},
      {"close", [](FormDialog& form) { form.dialog()->close(); }},
  };
  for (const auto& [way, action] : ways) {
    script = [&, &way = way, &action = action](FormDialog& form) {
      form.set_var("name", "typed");
      action(form);
      EXPECT_FALSE(form.dialog()->isVisible()) << way;
    };
    FormDialog form(&parent_, "Customer", FIELDS, {{"name", "Gulf"}}, {"name"});
    EXPECT_FALSE(form.result) << way;
  }
  EXPECT_TRUE(boxes.empty());
}

TEST_F(FormDialogTest, PlacedCentredAndOneThirdDownOverTheParent) {
  struct Case {
    QRect parent;
    QSize dialog;
    QPoint expected;
  };
  const std::vector<Case> cases = {
      {{100, 50, 820, 600}, {400, 300}, {100 + 210, 50 + 100}},
      {{101, 51, 821, 601}, {400, 300}, {101 + 210, 51 + 100}},  // halves and thirds rounded down
      {{10, 10, 300, 200}, {341, 305}, {0, 0}},      // wider than the parent at the edge: not negative
      {{100, 100, 300, 200}, {301, 202}, {99, 99}},  // -1/2 and -2/3 round down, not toward 0
  };
  for (const Case& c : cases) EXPECT_EQ(form_position(c.parent, c.dialog), c.expected);

  parent_.setGeometry(200, 150, 820, 600);
  parent_.show();
  QPoint placed;
  script = [&](FormDialog& form) {
    form._place();
    placed = form.dialog()->pos();
    EXPECT_EQ(placed,
              form_position(QRect(parent_.mapToGlobal(QPoint(0, 0)), parent_.size()), form.dialog()->size()));
  };
  FormDialog form(&parent_, "Customer", FIELDS, ordered_json::object());
  EXPECT_GT(placed.x(), 0);
}

}  // namespace
}  // namespace agent_ui
