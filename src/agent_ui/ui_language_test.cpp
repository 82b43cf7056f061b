// The window in Arabic: every text it owns translated, laid out right to
// left, and Arabic names at the right of their table cells in every
// language. The real window, offscreen, with nobody on the agent's port,
// and with a real agent's bridge whose sentences it shows.
#include "agent_ui/ui_language.h"

#include "agent_ui/agent_bridge_fixture.h"
#include "agent_ui/editors.h"
#include "agent_ui/form_dialog.h"
#include "agent_ui/history_tab.h"
#include "agent_ui/settings_tab.h"
#include "agent_ui/status_window.h"
#include "agent_ui/ui_seams.h"
#include "agent_ui/ui_test_support.h"
#include "test_support.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace agent_ui {
namespace {

using testing_support::Box;
using ::testing_support::ScopedEnv;
using ::testing_support::TempDir;
using ::testing_support::write_file;

// Puts the window in a language for one test, and back in English after.
struct InLanguage {
  explicit InLanguage(const std::string& language) { ok = use_language(language); }
  ~InLanguage() { use_language("en"); }
  InLanguage(const InLanguage&) = delete;
  InLanguage& operator=(const InLanguage&) = delete;
  bool ok = false;
};

// Words of the test's data and of names and codes, which stay as they are
// in every language.
const std::set<QString> NOT_ENGLISH_WORDS = {
    // names of products and languages, and what the window abbreviates
    "Qalvo", "Tally", "TallyPrime", "Connector", "Windows", "English", "API", "CSV",
    // codes: countries, number types, VAT categories and exemption codes of
    // the files, invoice prefixes of the examples
    "OM", "CN", "CR", "TIN", "CID", "PASNUM", "OTHID", "ICID", "SZLN", "standard", "zero", "exempt",
    "reverse_charge", "outside_scope", "VATZR", "ZRS", "ZRC", "INV",
    // unit words the connector knows, the payment examples a clerk types as
    // they go on the invoice, and the TallyPrime address
    "NOS", "PCS", "KGS", "LTR", "MTR", "BOX", "CTN", "credit_transfer", "Net", "http", "https", "localhost",
    // the test's data: customers, the company, an item, the log's folder
    "Gulf", "Trading", "LLC", "Steel", "Oman", "SPC", "Muscat", "Office", "Chair", "tmp", "agent", "log"};

// The English words left in a text: runs of two or more Latin letters
// (with "_") that are not in NOT_ENGLISH_WORDS. Markup of rich text is
// left out.
QStringList english_words(QString text) {
  if (Qt::mightBeRichText(text)) {
    QTextDocument document;
    document.setHtml(text);
    text = document.toPlainText();
  }
  QStringList found;
  static const QRegularExpression WORD(QStringLiteral("[A-Za-z_]{2,}"));
  for (auto match = WORD.globalMatch(text); match.hasNext();) {
    const QString word = match.next().captured();
    if (!NOT_ENGLISH_WORDS.count(word)) found << word;
  }
  return found;
}

// Every text a person sees in `root` and its children that the window
// wrote itself: labels, buttons, tabs, column headings, placeholders,
// choices, tooltips and titles. Cells of tables and typed entries are data
// and are left out, and so is `data` (a path, say).
std::vector<QString> window_texts(QWidget* root, const QWidget* data = nullptr) {
  std::vector<QString> texts = {root->windowTitle(), root->toolTip()};
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  for (QWidget* widget : widgets) {
    if (widget == data) continue;
    texts.push_back(widget->toolTip());
    if (auto* label = qobject_cast<QLabel*>(widget)) texts.push_back(label->text());
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) texts.push_back(button->text());
    if (auto* entry = qobject_cast<QLineEdit*>(widget)) texts.push_back(entry->placeholderText());
    if (auto* combo = qobject_cast<QComboBox*>(widget)) {
      for (int i = 0; i < combo->count(); ++i) texts.push_back(combo->itemText(i));
    }
    if (auto* tabs = qobject_cast<QTabWidget*>(widget)) {
      for (int i = 0; i < tabs->count(); ++i) texts.push_back(tabs->tabText(i));
    }
    if (auto* tree = qobject_cast<QTreeWidget*>(widget)) {
      for (int i = 0; i < tree->columnCount(); ++i) texts.push_back(tree->headerItem()->text(i));
    }
  }
  return texts;
}

// What of `texts` is still English, one line per text.
std::string untranslated(const std::vector<QString>& texts, const std::string& where) {
  std::string report;
  for (const QString& text : texts) {
    const QStringList words = english_words(text);
    if (!words.isEmpty())
      report += where + ": \"" + text.toStdString() + "\" (" + words.join(", ").toStdString() + ")\n";
  }
  return report;
}

struct WindowLanguage : ::testing::Test {
  QApplication& app = testing_support::test_application();

  void SetUp() override {
    env.set("APPDATA", (tmp / "appdata").string());
    env.set("QALVO_AGENT_CONFIG", std::nullopt);
    // Nobody answers on the agent's port: the window finds it not running.
    env.set("AGENT_BIND_PORT", std::to_string(::testing_support::free_port()));
    write_file(tmp / "parties.json", R"({"seller": {"Qalvo Oman SPC": {"city": "Muscat", "country": "OM"}},)"
                                     R"( "buyers": {"شركة النور للتجارة": {"city": "مسقط", "country": "OM"},)"
                                     R"( "Gulf Trading LLC": {"city": "Muscat", "country": "OM"}}})");
    write_file(tmp / "items.json", R"({"items": {"Office Chair": {"category": "standard"}}})");
    saved_locator = data_file_locator();
    data_file_locator() = [this](std::string_view name) { return tmp / std::string(name); };
  }
  void TearDown() override { data_file_locator() = saved_locator; }

  std::unique_ptr<StatusWindow> open() {
    auto window = std::make_unique<StatusWindow>();
    window->log_file = tmp / "agent.log";
    window->window()->show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->_refreshes_done() >= 1; }, 15000));
    return window;
  }

  TempDir tmp;
  ScopedEnv env;
  DataFileLocator saved_locator;
};

TEST_F(WindowLanguage, InArabicNoTextTheWindowOwnsIsLeftInEnglish) {
  InLanguage arabic("ar");
  ASSERT_TRUE(arabic.ok) << "the Arabic translation is not built into the program";
  testing_support::BoxRecorder recorder;
  std::unique_ptr<StatusWindow> window = open();
  ASSERT_FALSE(window->_running);
  EXPECT_EQ(window->window()->layoutDirection(), Qt::RightToLeft);
  EXPECT_EQ(window->state_label->text(), QString::fromUtf8("متوقف"));

  std::string report;
  // Every tab, each shown as the clerk would open it.
  for (int i = 0; i < window->notebook->count(); ++i) {
    window->notebook->setCurrentIndex(i);
    QTest::qWait(50);
    report += untranslated(window_texts(window->window(), window->log_path_label),
                           window->notebook->tabText(i).toStdString());
  }

  // Every dialog the window opens without an agent: the forms of a new
  // customer, of the clerk's own company and of an item, left with Cancel.
  FormRunner saved_runner = form_runner();
  std::vector<std::string> forms;
  form_runner() = [&](FormDialog& form) {
    report += untranslated(window_texts(form.dialog()), "form " + form.dialog()->windowTitle().toStdString());
    forms.push_back(form.dialog()->windowTitle().toStdString());
    form._save();  // with a required field empty: the "Required" box
    form.dialog()->reject();
  };
  Editors& editors = *window->editors;
  editors._edit_party(true);
  editors.parties_table->setCurrentItem(editors.parties_table->topLevelItem(0));  // the clerk's company
  editors._edit_party();
  editors._edit_item(true);
  form_runner() = saved_runner;
  EXPECT_EQ(forms.size(), 3u);

  // Its message boxes: nothing selected, the company that cannot go, a
  // removal asked, a setting refused, a saved setting.
  editors.parties_table->clearSelection();
  editors._edit_party();
  editors.parties_table->setCurrentItem(editors.parties_table->topLevelItem(0));
  editors._remove_party();
  recorder.answer = false;
  editors.parties_table->setCurrentItem(editors.parties_table->topLevelItem(1));
  editors._remove_party();
  window->settings_form->company->clear();
  window->settings_form->save_btn->click();
  window->settings_form->company->setText(QStringLiteral("Qalvo Oman SPC"));
  window->settings_form->poll->setText(QStringLiteral("five"));
  window->settings_form->save_btn->click();
  window->settings_form->poll->setText(QStringLiteral("5"));
  window->settings_form->save_btn->click();
  EXPECT_GE(recorder.boxes.size(), 8u);
  for (const Box& box : recorder.boxes) {
    report += untranslated({QString::fromStdString(box.title), QString::fromStdString(box.text)},
                           "box " + box.title);
  }
  EXPECT_EQ(report, "");
}

TEST_F(WindowLanguage, MessageBoxButtonsSpeakTheWindowsLanguage) {
  InLanguage arabic("ar");
  ASSERT_TRUE(arabic.ok);
  QStringList buttons;
  // The real box: read once it is up, then answered with its "No".
  QTimer::singleShot(0, [&] {
    (void)QTest::qWaitFor(
        [] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; }, 5000);
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    for (QAbstractButton* button : box->buttons()) buttons << button->text();
    box->button(QMessageBox::No)->click();
  });
  EXPECT_FALSE(show_box(nullptr, BoxKind::question, QStringLiteral("?"), QStringLiteral("?")));
  buttons.sort();
  EXPECT_EQ(buttons, QStringList({QString::fromUtf8("لا"), QString::fromUtf8("نعم")}));
}

TEST_F(WindowLanguage, ArabicNamesSitAtTheRightOfTheirCellsInEveryLanguage) {
  for (const std::string language : {"en", "ar"}) {
    InLanguage in(language);
    ASSERT_TRUE(in.ok);
    std::unique_ptr<StatusWindow> window = open();
    EXPECT_EQ(window->window()->layoutDirection(), language == "ar" ? Qt::RightToLeft : Qt::LeftToRight);
    QTreeWidget* table = window->editors->parties_table;
    ASSERT_EQ(table->topLevelItemCount(), 3);
    for (int row = 0; row < table->topLevelItemCount(); ++row) {
      for (int column : {0, 2}) {  // the name and the city
        const QTreeWidgetItem* item = table->topLevelItem(row);
        const auto alignment = Qt::Alignment(item->textAlignment(column));
        const bool arabic = item->text(column).isRightToLeft();
        // Arabic at the right edge, whichever way the window runs; the
        // rest at the start of the window's lines.
        EXPECT_EQ(alignment & (Qt::AlignHorizontal_Mask | Qt::AlignAbsolute),
                  arabic ? Qt::AlignRight | Qt::AlignAbsolute : Qt::AlignLeading)
            << language << " " << item->text(column).toStdString();
      }
    }
    // The country is a code: at the start of the line in either direction.
    EXPECT_EQ(Qt::Alignment(table->topLevelItem(1)->textAlignment(3)) & Qt::AlignHorizontal_Mask,
              Qt::AlignLeading);
  }
  EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
  EXPECT_EQ(language_in_use(), "en");
}

// The window over a real agent: the sentences the agent makes (the
// headline, the checklist, why a voucher is held, the activity and the
// history) come in the window's language.
class ArabicWindowOverAnAgent : public testing_support::WindowOverAgent {
 public:
  // No key: ZRC-0002 is held for it, and the headline and checklist say so.
  void hold_a_voucher_and_serve() {
    using namespace tally_agent::testing_fixture;
    start(/*auto_send=*/true);
    cycle();
    key = "";
    set_vouchers({sim_voucher("ZRC-0002", "250.500", OTHER_BUYER)});
    cycle(5);
    serve_bridge();
  }

  // The texts of a table's columns, every row.
  static std::vector<QString> cells(const QTreeWidget* table, std::initializer_list<int> columns) {
    std::vector<QString> texts;
    for (int row = 0; row < table->topLevelItemCount(); ++row)
      for (int column : columns) texts.push_back(table->topLevelItem(row)->text(column));
    return texts;
  }
};

TEST_F(ArabicWindowOverAnAgent, TheAgentsSentencesAreInArabicToo) {
  hold_a_voucher_and_serve();
  InLanguage arabic("ar");
  ASSERT_TRUE(arabic.ok);
  window = std::make_unique<StatusWindow>();
  window->log_file = dir / "agent.log";
  window->window()->show();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return window->_running && window->held_tree->topLevelItemCount() > 0; }, 15000));
  ASSERT_EQ(window->held_tree->topLevelItem(0)->text(0), QStringLiteral("ZRC-0002"));
  EXPECT_EQ(window->held_tree->topLevelItem(0)->text(1),
            QString::fromUtf8("لم يُضبط مفتاح API - اضبطه في إعدادات الموصل"));
  EXPECT_EQ(window->state_label->text(), QString::fromUtf8("لا يوجد مفتاح API - أدخله في الإعدادات"));
  // Held since a day given with the month by its Arabic name.
  const QString since = window->held_tree->topLevelItem(0)->text(3);
  EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d{1,2} [\x{0600}-\x{06FF}]+ \d{4} \d\d:\d\d:\d\d$)"))
                  .match(since)
                  .hasMatch())
      << since.toStdString();

  std::string report = untranslated({window->state_label->text(), window->problem->text(),
                                     window->checklist->text(), window->status_vals["API key"]->text()},
                                    "status");
  report += untranslated(cells(window->held_tree, {1, 2}), "held");
  report += untranslated(cells(window->tree, {0, 1, 2}), "activity");

  // The History tab: the result words and what to do.
  window->notebook->setCurrentIndex(2);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->history->loads_done > 0; }, 15000));
  ASSERT_GT(window->history->table->topLevelItemCount(), 0);
  const int columns = window->history->table->columnCount();
  report += untranslated(cells(window->history->table, {columns - 3, columns - 1}), "history");
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace agent_ui
