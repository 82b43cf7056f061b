/*
 * Drives the tabs that edit parties, stock items and units, then checks the tables, the message
 * boxes and the JSON files on disk. The fixture sends data file lookups to a temporary folder and
 * replaces the form runner with one that plays queued scripts, so no form waits for a user. A
 * script must be queued before the edit call that opens its form. Titles, starting values, boxes
 * and saved messages pile up in the fixture during a test, so later checks look at the last entry
 * or clear the list first.
 */
#include "agent_ui/editors.h"
#include "agent_ui/form_dialog.h"
#include "agent_ui/ui_seams.h"
#include "agent_ui/ui_test_support.h"
#include "tally_agent/headline.h"
#include "tally_connector/item_treatment.h"
#include "tally_connector/party_directory.h"

#include "test_support.h"

#include <QComboBox>
#include <QLabel>
#include <QTest>
#include <QTreeWidget>
#include <QWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

namespace agent_ui {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using ::testing_support::read_file;
using ::testing_support::TempDir;
using ::testing_support::write_file;

using testing_support::Box;

// The entries that are not records ("_comment", "Note") and the fields the form does not show
// ("_note", "vat_group", "extra") are deliberate bait: a save that rebuilt the file from the table
// would lose them. Many tests rely on this order of buyers, so a change here shifts their expected
// rows.
const char* PARTIES = R"({
  "_comment": ["keep me"],
  "seller": {"_comment": ["example"], "Qalvo Oman SPC": {"street": "Way 3021", "city": "Muscat", "country": "OM",
                                                         "_note": "hand written", "vat_group": "G1"}},
  "buyers": {"Gulf Trading LLC": {"street": "Al Khuwair Street", "city": "Muscat", "country": "OM",
                                  "identifier": "1234567", "identifier_scheme": "CR"},
             "Emirates Supplies FZE": {"city": "Dubai", "country": "AE"},
             "Note": "not a customer"},
  "extra": {"kept": true}
})";

// "Tea" has a category that the form does not offer and "Bare" has none, which gives the category
// rules their two odd starting points. "default" is "zero", yet "Bare" is still listed as
// standard.
const char* ITEMS = R"({
  "_comment": ["keep me"],
  "default": "zero",
  "items": {"_comment": "example",
            "Office Chair": {"category": "standard"},
            "Laptop Export": {"category": "export", "exemption_code": "VATZR-OM-09", "note": "x"},
            "Tea": {"category": "reduced"},
            "Bare": {}}
})";

// Editors on a temporary data folder, with the forms filled by scripts and
// the message boxes answered by the test.
class EditorsTest : public testing::Test {
 protected:
  // The members are already built when this body runs, so tmp_ exists before the seed files are
  // written. Both files must be in place before open_editors(), which loads them.
  EditorsTest() {
    saved_locator_ = data_file_locator();
    saved_runner_ = form_runner();
    // The replaced functions outlive the fixture object and capture it, so the destructor has to
    // put the former ones back.
    data_file_locator() = [this](std::string_view name) { return tmp_ / std::string(name); };
    form_runner() = [this](FormDialog& form) {
      // Title and values are recorded before the script runs, so opened_with shows how the form
      // was prefilled and not what the script typed.
      titles.push_back(form.dialog()->windowTitle().toStdString());
      opened_with.push_back(form.vars());
      // A failed ASSERT leaves just this lambda: the form is then not filled or saved, and the
      // test body carries on with the failure recorded.
      ASSERT_FALSE(forms.empty()) << "a form opened that the test did not expect";
      // The script is taken off the queue before it runs, so it serves one form. Several queued
      // scripts are used in the order they were pushed.
      auto script = std::move(forms.front());
      forms.pop_front();
      script(form);
    };
    write_file(parties_path(), PARTIES);
    write_file(items_path(), ITEMS);
  }
  // Without this, a later test in the same process would call lambdas that point to a destroyed
  // fixture.
  ~EditorsTest() override {
    data_file_locator() = saved_locator_;
    form_runner() = saved_runner_;
  }

  fs::path parties_path() const { return tmp_ / "parties.json"; }
  fs::path items_path() const { return tmp_ / "items.json"; }
  // Parses the file anew at each call, so a check sees what was really written and not what an
  // editor holds in memory. Text that is not valid JSON throws here.
  ordered_json parties_on_disk() const { return ordered_json::parse(read_file(parties_path())); }
  ordered_json items_on_disk() const { return ordered_json::parse(read_file(items_path())); }

  // A window's two tabs, built and loaded.
  std::unique_ptr<Editors> open_editors() {
    // The callbacks refer to the fixture, so the returned editors must go before it does; as a
    // local of the test body they do. The company is read through a callback, which lets a test
    // change it after the editors are built.
    auto editors = std::make_unique<Editors>(
        &window_, [this](const QString& what) { offers.push_back(what.toStdString()); },
        [this] { return company; });
    // The tab widgets have no parent and are owned by tabs_, so they outlive the editors that fill
    // them. A second call adds two more widgets and leaves the first pair alone, which gives a
    // test two windows on the same files.
    tabs_.push_back(std::make_unique<QWidget>());
    editors->build_parties_tab(tabs_.back().get());
    tabs_.push_back(std::make_unique<QWidget>());
    editors->build_items_tab(tabs_.back().get());
    return editors;
  }

  // Copies the displayed text, row by row in table order, so a comparison covers order and column
  // count as well as content.
  static std::vector<std::vector<std::string>> rows(QTreeWidget* table) {
    std::vector<std::vector<std::string>> shown;
    for (int i = 0; i < table->topLevelItemCount(); ++i) {
      std::vector<std::string> cells;
      for (int c = 0; c < table->columnCount(); ++c)
        cells.push_back(table->topLevelItem(i)->text(c).toStdString());
      shown.push_back(cells);
    }
    return shown;
  }
  // Makes the first row whose first column equals the name the current one, which is the row the
  // edit and remove methods act on. The match is exact, so a renamed entry must be selected by its
  // stored spelling, such as "BDL" for a typed " Bdl ".
  static void select(QTreeWidget* table, const std::string& name) {
    for (int i = 0; i < table->topLevelItemCount(); ++i) {
      if (table->topLevelItem(i)->text(0).toStdString() == name) {
        table->setCurrentItem(table->topLevelItem(i));
        return;
      }
    }
    // FAIL returns from this helper alone; the test goes on with the selection it had before.
    FAIL() << "no row " << name;
  }
  // A form script: sets the fields, then saves.
  static std::function<void(FormDialog&)> fill(const ordered_json& values) {
    // The values are captured by copy because the script runs later, when the argument the caller
    // passed is already gone.
    return [values](FormDialog& form) {
      // Fields are set in the order they are listed. Category has to come before exemption_code,
      // since a change of category rebuilds the list of codes and drops the chosen one.
      for (const auto& [key, value] : values.items()) form.set_var(key, value);
      // The outcome is not checked here: a refused save simply ends the script with nothing saved,
      // which the tests of refusals make use of.
      form._save();
    };
  }

  // Must stay the first member: members are built in declaration order, and Qt needs the
  // application object before window_ can be created.
  QApplication& app_ = testing_support::test_application();
  TempDir tmp_;
  QWidget window_;
  std::vector<std::unique_ptr<QWidget>> tabs_;
  std::deque<std::function<void(FormDialog&)>> forms;
  std::vector<std::string> titles;
  std::vector<ordered_json> opened_with;
  testing_support::BoxRecorder recorder_;
  // A reference into recorder_, like answer_yes below, so recorder_ has to be declared before
  // both. Clearing it clears the recorder itself.
  std::vector<Box>& boxes = recorder_.boxes;
  // What was reported saved (the tabs ask for no restart).
  std::vector<std::string> offers;
  bool& answer_yes = recorder_.answer;
  // The configured TallyPrime company, as "My company" reads it.
  std::string company = "Qalvo Oman SPC";

 private:
  DataFileLocator saved_locator_;
  FormRunner saved_runner_;
};

// The seller comes first, then the buyers in file order. "_comment" and "Note" are left out
// because their values are not objects, while "Bare" is an object and therefore gets a row, with
// "standard" filled in for its missing category.
TEST_F(EditorsTest, TablesShowTheEntriesButNeverCommentsOrNonRecords) {
  auto editors = open_editors();
  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(rows(editors->parties_table), (Rows{{"Qalvo Oman SPC", "My company", "Muscat", "OM", ""},
                                                {"Gulf Trading LLC", "Customer", "Muscat", "OM", "1234567"},
                                                {"Emirates Supplies FZE", "Customer", "Dubai", "AE", ""}}));
  EXPECT_EQ(rows(editors->items_table), (Rows{{"Office Chair", "standard", ""},
                                              {"Laptop Export", "export", "VATZR-OM-09"},
                                              {"Tea", "reduced", ""},
                                              {"Bare", "standard", ""}}));
  EXPECT_EQ(editors->parties_table->headerItem()->text(4), "CR / other id");

  // Broken JSON and a missing file are the two ways a load can fail. Both must empty a table that
  // already held rows, instead of leaving the old ones on show.
  write_file(parties_path(), "{ not json");
  fs::remove(items_path());
  editors->_load_parties();
  editors->_load_items();
  EXPECT_EQ(editors->parties_table->topLevelItemCount(), 0);
  EXPECT_EQ(editors->items_table->topLevelItemCount(), 0);
}

TEST_F(EditorsTest, AddingACustomerWritesTheFileExactlyAndSaysWhenItIsUsed) {
  // With no file at all, the save has to create one holding just the "buyers" part.
  fs::remove(parties_path());
  auto editors = open_editors();
  // The input covers three clean-ups at once: outer spaces are cut while the inner ones and the
  // "&" stay, an empty country becomes "OM", and fields left blank are not written as empty
  // strings.
  forms.push_back(fill({{"name", "  شركة الخليج & Co "}, {"city", " مسقط "}, {"country", ""}}));
  editors->_edit_party(true);
  EXPECT_EQ(titles, std::vector<std::string>{"Customer"});
  // The text is compared as a whole, which fixes the two-space indent, the unescaped Arabic
  // letters and the absence of a final line break.
  EXPECT_EQ(read_file(parties_path()),
            "{\n"
            "  \"buyers\": {\n"
            "    \"شركة الخليج & Co\": {\n"
            "      \"city\": \"مسقط\",\n"
            "      \"country\": \"OM\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(offers, std::vector<std::string>{"Customer saved."});
  EXPECT_TRUE(boxes.empty()) << "no restart is asked for";
  EXPECT_EQ(editors->parties_note->text().toStdString(),
            "Customer saved. The connector uses the change at its next check; it needs no restart.");
  ASSERT_EQ(editors->parties_table->topLevelItemCount(), 1);
  EXPECT_EQ(editors->parties_table->topLevelItem(0)->text(0).toStdString(), "شركة الخليج & Co");
}

TEST_F(EditorsTest, EditingTheOwnCompanyKeepsEmptiedAndUnshownFields) {
  auto editors = open_editors();
  select(editors->parties_table, "Qalvo Oman SPC");
  // The emptied street is not a deletion: the stored "Way 3021" stays. The other values are
  // normalised, "om" to "OM" and " 7654321 " to "7654321".
  forms.push_back(fill({{"street", ""}, {"city", "Sohar"}, {"country", "om"}, {"identifier", " 7654321 "}}));
  editors->_edit_party();
  EXPECT_EQ(titles, std::vector<std::string>{"My company"});
  EXPECT_EQ(opened_with[0]["name"], "Qalvo Oman SPC");
  EXPECT_EQ(opened_with[0]["street"], "Way 3021");
  ordered_json doc = parties_on_disk();
  // ordered_json compares objects with their key order, so this also checks placement: the fields
  // saved from the form come first, then the kept ones in their former order, here street, "_note"
  // and "vat_group".
  EXPECT_EQ(doc["seller"]["Qalvo Oman SPC"],
            ordered_json::parse(R"({"city": "Sohar", "country": "OM", "identifier": "7654321",
                                    "street": "Way 3021", "_note": "hand written", "vat_group": "G1"})"));
  // Everything the tab does not show survives.
  ordered_json expected = ordered_json::parse(PARTIES);
  // The edited record is copied into the expectation, so the next comparison is about the rest of
  // the document, including the order of its parts.
  expected["seller"]["Qalvo Oman SPC"] = doc["seller"]["Qalvo Oman SPC"];
  EXPECT_EQ(doc, expected);
  EXPECT_EQ(offers, std::vector<std::string>{"Your company's details saved."});
}

TEST_F(EditorsTest, RenamesAndAddsOverAnExistingNameFollowThePlacementRules) {
  auto editors = open_editors();
  auto buyer_names = [this] {
    std::vector<std::string> names;
    // The document is kept in a named variable because items() refers to it; looping over a
    // temporary would read a destroyed object.
    ordered_json doc = parties_on_disk();
    for (const auto& [name, record] : doc["buyers"].items()) names.push_back(name);
    return names;
  };
  // Renaming onto another customer: that one is replaced where it stands.
  select(editors->parties_table, "Gulf Trading LLC");
  forms.push_back(fill({{"name", "Emirates Supplies FZE"}}));
  editors->_edit_party();
  // The order was Gulf, Emirates, "Note". The old Gulf key is gone and its record, recognisable by
  // the street, sits at the Emirates position, ahead of "Note".
  EXPECT_EQ(buyer_names(), (std::vector<std::string>{"Emirates Supplies FZE", "Note"}));
  EXPECT_EQ(parties_on_disk()["buyers"]["Emirates Supplies FZE"]["street"], "Al Khuwair Street");

  // Renaming to a new name moves the entry to the end.
  select(editors->parties_table, "Emirates Supplies FZE");
  forms.push_back(fill({{"name", "Gulf Trading LLC"}}));
  editors->_edit_party();
  EXPECT_EQ(buyer_names(), (std::vector<std::string>{"Note", "Gulf Trading LLC"}));

  // "Add customer" with an existing name replaces the record, nothing merged.
  forms.push_back(fill({{"name", "Gulf Trading LLC"}, {"city", "Nizwa"}}));
  editors->_edit_party(true);
  // The former street, identifier and scheme are gone, unlike after an edit, where an emptied
  // field keeps its old value.
  EXPECT_EQ(parties_on_disk()["buyers"]["Gulf Trading LLC"],
            (ordered_json{{"city", "Nizwa"}, {"country", "OM"}}));
  EXPECT_EQ(offers.size(), 3u);
}

TEST_F(EditorsTest, RefusalsAndCancelLeaveTheFilesUntouched) {
  auto editors = open_editors();
  const std::string parties_before = read_file(parties_path());
  const std::string items_before = read_file(items_path());

  // Nothing selected: Edit and a double click say so; Remove does nothing.
  editors->_edit_party();
  editors->_edit_item();
  // The point has to fall below the four rows: a press on a row would make it current and open a
  // form for which no script is queued.
  QTest::mouseDClick(editors->items_table->viewport(), Qt::LeftButton, {}, QPoint(5, 200));
  editors->_remove_party();
  editors->_remove_item();
  // Two Edit calls and one double click give three boxes; the two Remove calls add none.
  ASSERT_EQ(boxes.size(), 3u);
  for (const Box& box : boxes) {
    // With no form open, the box belongs to the main window. A box raised by a form has the form's
    // dialog as its parent instead.
    EXPECT_EQ(box.parent, &window_);
    EXPECT_EQ(box.kind, BoxKind::information);
    EXPECT_EQ(box.title, "Nothing selected");
    EXPECT_EQ(box.text, "Select a row to edit.");
  }
  boxes.clear();

  select(editors->parties_table, "Gulf Trading LLC");
  forms.push_back(fill({{"country", "Oman"}}));
  editors->_edit_party();
  // Cancelling must be silent, so this step has no line in the list of boxes expected below.
  forms.push_back([](FormDialog& form) { form.dialog()->reject(); });
  editors->_edit_party();
  select(editors->parties_table, "Qalvo Oman SPC");
  editors->_remove_party();
  select(editors->parties_table, "Gulf Trading LLC");
  // Answers the next question with No. The own company just before was refused outright, without a
  // question, so the answer plays no part there.
  answer_yes = false;
  editors->_remove_party();

  select(editors->items_table, "Office Chair");
  forms.push_back(fill({{"category", "exempt"}, {"exemption_code", ""}}));
  editors->_edit_item();

  std::vector<std::string> seen;
  for (const Box& box : boxes) seen.push_back(box.title + ": " + box.text);
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "Country code: Use the two-letter country code, e.g. OM for Oman or CN for China.",
                "Cannot remove: Your own company details are required on every invoice.",
                "Remove: Remove Gulf Trading LLC?",
                "Exemption code required: A exempt item needs an exemption code, or Oman will reject the "
                "invoice.\n\nPick the reason from the list.",
            }));
  // Raw text is compared, not parsed JSON, so even a rewrite with the same content in another
  // layout would fail.
  EXPECT_EQ(read_file(parties_path()), parties_before);
  EXPECT_EQ(read_file(items_path()), items_before);
  EXPECT_TRUE(offers.empty());
}

TEST_F(EditorsTest, ItemEditsFollowTheCategoryRules) {
  auto editors = open_editors();
  // A category the form does not offer is shown and kept.
  select(editors->items_table, "Tea");
  forms.push_back(fill({{"exemption_code", ""}}));
  editors->_edit_item();
  EXPECT_EQ(opened_with.back()["category"], "reduced");
  EXPECT_EQ(items_on_disk()["items"]["Tea"], (ordered_json{{"category", "reduced"}}));

  // Standard with no code drops the former code; other fields stay.
  select(editors->items_table, "Laptop Export");
  forms.push_back(fill({{"category", "standard"}, {"exemption_code", ""}}));
  editors->_edit_item();
  EXPECT_EQ(items_on_disk()["items"]["Laptop Export"],
            (ordered_json{{"category", "standard"}, {"note", "x"}}));

  // No category: the form opens empty and wants one picked.
  select(editors->items_table, "Bare");
  forms.push_back([](FormDialog& form) {
    // This first save must be refused for want of a category and leave the form open. It accounts
    // for the one box counted after the edit; the second save adds none.
    form._save();
    EXPECT_FALSE(form.result);
    form.set_var("category", "outside_scope");
    form._save();
  });
  editors->_edit_item();
  EXPECT_EQ(opened_with.back()["category"], "");
  EXPECT_EQ(boxes.size(), 1u);
  EXPECT_EQ(items_on_disk()["items"]["Bare"], (ordered_json{{"category", "outside_scope"}}));

  // "Add item" starts as standard.
  forms.push_back(fill({{"name", "Dates"}}));
  editors->_edit_item(true);
  EXPECT_EQ(titles.back(), "Stock item VAT treatment");
  EXPECT_EQ(opened_with.back()["category"], "standard");

  select(editors->items_table, "Office Chair");
  // The removal asks first, and goes ahead because the recorder's answer has not been set to No in
  // this test.
  editors->_remove_item();
  EXPECT_EQ(boxes.back().text, "Remove Office Chair?\n\nIt will then be treated as standard-rated.");

  ordered_json doc = items_on_disk();
  EXPECT_EQ(doc["default"], "zero");
  EXPECT_EQ(doc["_comment"], ordered_json::array({"keep me"}));
  std::vector<std::string> names;
  for (const auto& [name, record] : doc["items"].items()) names.push_back(name);
  // Edited items keep their places, the added one goes to the end and "Office Chair" is gone.
  // "_comment" stays although the table does not list it.
  EXPECT_EQ(names, (std::vector<std::string>{"_comment", "Laptop Export", "Tea", "Bare", "Dates"}));
  EXPECT_EQ(offers, (std::vector<std::string>{"Item saved.", "Item saved.", "Item saved.", "Item saved.",
                                              "Item removed."}));
}

TEST_F(EditorsTest, ACustomerAddedInAnotherWindowSurvivesASaveFromThisOne) {
  auto first = open_editors();
  auto second = open_editors();
  forms.push_back(fill({{"name", "Oasis Foods"}, {"country", "om"}}));
  second->_edit_party(true);

  // The first window still shows its old table, and saves on top of the disk.
  select(first->parties_table, "Gulf Trading LLC");
  forms.push_back(fill({{"city", "Sohar"}}));
  first->_edit_party();
  ordered_json buyers = parties_on_disk()["buyers"];
  EXPECT_TRUE(buyers.contains("Oasis Foods"));
  EXPECT_EQ(buyers["Gulf Trading LLC"]["city"], "Sohar");
  // One seller and three buyers. The row for "Oasis Foods" shows that a save also reloads the
  // table of the window that made it.
  EXPECT_EQ(first->parties_table->topLevelItemCount(), 4);

  // So does an item removed meanwhile: it stays removed.
  select(first->items_table, "Tea");
  second->_load_items();
  select(second->items_table, "Office Chair");
  second->_remove_item();
  forms.push_back(fill({{"exemption_code", ""}}));
  first->_edit_item();
  EXPECT_FALSE(items_on_disk()["items"].contains("Office Chair"));
}

TEST_F(EditorsTest, AFailedSaveIsReportedAndNeverSlipsIntoALaterOne) {
  auto editors = open_editors();
  // A directory now has the name of the temporary file the save writes to, which makes the write
  // fail while parties.json itself stays readable.
  fs::create_directories(tmp_ / "parties.json.tmp");  // the write fails
  const std::string before = read_file(parties_path());
  forms.push_back(fill({{"name", "Failed Co"}}));
  editors->_edit_party(true);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, BoxKind::error);
  EXPECT_EQ(boxes[0].title, "Could not save");
  EXPECT_THAT(boxes[0].text, HasSubstr("parties.json.tmp"));
  EXPECT_EQ(read_file(parties_path()), before);
  EXPECT_EQ(editors->parties_table->topLevelItemCount(), 3);
  EXPECT_TRUE(offers.empty());

  // Frees the name again so the next save can succeed. That save must start from the file on disk:
  // had the editor kept its changed document after the failure, "Failed Co" would be written along
  // with "Later Co".
  fs::remove(tmp_ / "parties.json.tmp");
  forms.push_back(fill({{"name", "Later Co"}}));
  editors->_edit_party(true);
  ordered_json buyers = parties_on_disk()["buyers"];
  EXPECT_TRUE(buyers.contains("Later Co"));
  EXPECT_FALSE(buyers.contains("Failed Co"));
}

TEST_F(EditorsTest, AFileThatCannotBeReadIsNeverReplaced) {
  auto editors = open_editors();
  // The two files fail differently: the first is not valid JSON, while the second parses but has a
  // list where "items" should be an object. Both must be refused, because saving over them would
  // destroy what was typed by hand.
  const std::vector<std::pair<fs::path, std::string>> files = {
      {parties_path(), "{\"buyers\": {\"Gulf\": {\"city\": \"Muscat\"},"},  // cut short by hand
      {items_path(), R"({"items": ["Office Chair"]})"},
  };
  // Written after the tabs were loaded, so the tables still show good rows and the refusal has to
  // come from reading the file again at save time.
  for (const auto& [path, content] : files) write_file(path, content);
  forms.push_back(fill({{"name", "New Co"}}));
  // Adding needs no selected row, so the save is reached whatever the table shows.
  editors->_edit_party(true);
  forms.push_back(fill({{"name", "Dates"}}));
  editors->_edit_item(true);
  ASSERT_EQ(boxes.size(), 2u);
  for (const Box& box : boxes) {
    EXPECT_EQ(box.title, "Could not save");
    EXPECT_THAT(box.text, HasSubstr("could not be read"));
  }
  for (const auto& [path, content] : files) EXPECT_EQ(read_file(path), content);
  EXPECT_TRUE(offers.empty());
}

TEST_F(EditorsTest, ARefusedValueKeepsTheFormOpenAsTypedWithTheCursorInItsField) {
  auto editors = open_editors();
  // Each case types its values, expects a refusal for one field, corrects that field alone and
  // saves again.
  struct Case {
    const char* what;
    QTreeWidget* table;
    std::string row;
    ordered_json typed;  // the last field is the one refused
    std::string field, title, correction;
  };
  const std::vector<Case> cases = {
      {"a country that is no code",
       editors->parties_table,
       "Gulf Trading LLC",
       {{"city", "Sohar"}, {"country", "UAE"}},
       "country",
       "Country code",
       "AE"},
      {"a zero-rated item without its code",
       editors->items_table,
       "Office Chair",
       {{"category", "zero"}, {"exemption_code", ""}},
       "exemption_code",
       "Exemption code required",
       "VATZR-OM-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boxes.clear();
    select(c.table, c.row);
    // Capturing by reference is fine here, since the edit call at the end of the same turn of the
    // loop runs the script while the case still exists.
    forms.push_back([&](FormDialog& form) {
      // The scripted runner does not show the dialog, and isVisible() would be false for one that
      // was not shown.
      form.dialog()->show();
      for (const auto& [key, value] : c.typed.items()) form.set_var(key, value);
      form._save();
      EXPECT_FALSE(form.result);
      EXPECT_TRUE(form.dialog()->isVisible()) << "the form stays open";
      // The refused text must still be there as typed: "UAE" stays in the country field and is
      // neither cleared nor shortened.
      for (const auto& [key, value] : c.typed.items()) EXPECT_EQ(form.vars()[key], value) << key;
      EXPECT_EQ(form.dialog()->focusWidget(), form.field_widget(c.field));
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].title, c.title);
      EXPECT_EQ(boxes[0].parent, form.dialog()) << "the warning belongs to the open form";
      form.set_var(c.field, c.correction);
      form._save();
      EXPECT_TRUE(form.result);
    });
    if (c.table == editors->parties_table)
      editors->_edit_party();
    else
      editors->_edit_item();
  }
  // The city was typed before the refusal and not again, so finding it on disk shows that the
  // corrected save kept the other fields.
  EXPECT_EQ(parties_on_disk()["buyers"]["Gulf Trading LLC"]["city"], "Sohar");
  EXPECT_EQ(parties_on_disk()["buyers"]["Gulf Trading LLC"]["country"], "AE");
  EXPECT_EQ(items_on_disk()["items"]["Office Chair"],
            (ordered_json{{"category", "zero"}, {"exemption_code", "VATZR-OM-01"}}));
}

TEST_F(EditorsTest, ExemptionCodesArePickedFromOmansListForTheCategory) {
  auto editors = open_editors();
  select(editors->items_table, "Office Chair");
  forms.push_back([](FormDialog& form) {
    auto* codes = qobject_cast<QComboBox*>(form.field_widget("exemption_code"));
    ASSERT_NE(codes, nullptr);
    // Reads the stored data of the entries, which is the bare code; the visible text also carries
    // a description. The first entry is the empty one for no code.
    auto offered = [codes] {
      std::vector<std::string> values;
      for (int i = 0; i < codes->count(); ++i) values.push_back(codes->itemData(i).toString().toStdString());
      return values;
    };
    EXPECT_EQ(offered(), std::vector<std::string>{""}) << "a standard item takes no code";
    form.set_var("category", "zero");
    std::vector<std::string> zero = offered();
    // One empty entry plus 16 codes. The ASSERT also guards the index 16 read below.
    ASSERT_EQ(zero.size(), 17u);  // none, then VATZR-OM-01 to -16
    EXPECT_EQ(zero[1], "VATZR-OM-01");
    EXPECT_EQ(zero[16], "VATZR-OM-16");
    EXPECT_EQ(codes->currentIndex(), 0) << "a new category picks no code by itself";
    EXPECT_EQ(codes->itemText(1).toStdString(), "VATZR-OM-01 \u2013 Basic food items on the zero-rated list");
    // Setting a code that the current category does not offer throws, so a script cannot pick one
    // a user could not. The same code is accepted further down, once the category is "exempt".
    EXPECT_THROW(form.set_var("exemption_code", "VATEX-OM-03"), std::invalid_argument);
    form.set_var("exemption_code", "VATZR-OM-02");
    form.set_var("category", "exempt");
    EXPECT_EQ(offered().size(), 13u);  // none, then VATEX-OM-01 to -12
    EXPECT_EQ(form.vars()["exemption_code"], "") << "a code of another category is dropped";
    form.set_var("exemption_code", "VATEX-OM-03");
    form._save();
  });
  editors->_edit_item();
  EXPECT_EQ(items_on_disk()["items"]["Office Chair"],
            (ordered_json{{"category", "exempt"}, {"exemption_code", "VATEX-OM-03"}}));

  // A code typed by hand before ("food") is shown, but not saved again.
  write_file(items_path(), R"({"items": {"Rice": {"category": "zero", "exemption_code": "food"}}})");
  editors->_load_items();
  select(editors->items_table, "Rice");
  forms.push_back([this](FormDialog& form) {
    EXPECT_EQ(form.vars()["exemption_code"], "food");
    form._save();
    EXPECT_FALSE(form.result);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Exemption code");
    EXPECT_EQ(boxes[0].text,
              "\"food\" is not one of Oman's exemption codes, and the platform would refuse it. Pick the "
              "reason from the list.");
    form.set_var("exemption_code", "VATZR-OM-01");
    form._save();
  });
  editors->_edit_item();
  EXPECT_EQ(items_on_disk()["items"]["Rice"],
            (ordered_json{{"category", "zero"}, {"exemption_code", "VATZR-OM-01"}}));
}

TEST_F(EditorsTest, UnitsAreKeptUnderUnitsWithACodeFromTheList) {
  // The file is written before the editors open because building the tab loads it. "_comment" and
  // "Odd" are not text codes under a unit name, so the table shows "TRAY" alone, yet both must
  // survive the saves below.
  write_file(items_path(),
             R"({"items": {}, "units": {"_comment": "x", "TRAY": "BX", "Odd": 5}, "default": "zero"})");
  auto editors = open_editors();
  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(rows(editors->units_table), (Rows{{"TRAY", "BX \u2013 box"}}));

  // The name is trimmed and put in capitals, so " Bdl " is stored, and later selected, as "BDL".
  forms.push_back(fill({{"name", " Bdl "}, {"code", "SET"}}));
  editors->_edit_unit(true);
  EXPECT_EQ(titles.back(), "Unit of measure");
  // Renamed and given another code.
  select(editors->units_table, "TRAY");
  forms.push_back(fill({{"name", "trays"}, {"code", "PK"}}));
  editors->_edit_unit();
  EXPECT_EQ(opened_with.back(), (ordered_json{{"name", "TRAY"}, {"code", "BX"}}));
  // A word the connector maps itself would never be used: refused.
  forms.push_back([](FormDialog& form) {
    form.set_var("name", "nos");
    form.set_var("code", "H87");
    form._save();
    EXPECT_FALSE(form.result);
    // Closes the form that the refusal left open, so nothing is saved and no message is added to
    // offers.
    form.dialog()->reject();
  });
  editors->_edit_unit(true);
  select(editors->units_table, "BDL");
  editors->_remove_unit();

  ordered_json doc = items_on_disk();
  // The renamed unit moves behind "Odd", as a renamed customer moves to the end, and "BDL" is gone
  // after its removal.
  EXPECT_EQ(doc["units"], ordered_json::parse(R"({"_comment": "x", "Odd": 5, "TRAYS": "PK"})"));
  EXPECT_EQ(doc["default"], "zero");
  // The connector reads the word as the tab wrote it.
  EXPECT_EQ(tally_connector::unit_code(tally_connector::ItemTable{doc}, "TRAYS"), "PK");
  std::vector<std::string> seen;
  for (const Box& box : boxes) seen.push_back(box.title + ": " + box.text);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "Unit already known: The connector already sends NOS as EA; it needs no entry here.",
                      "Remove: Remove the unit BDL?\n\nInvoices then carry it as TallyPrime writes it, which "
                      "the platform may refuse.",
                  }));
  EXPECT_EQ(offers, (std::vector<std::string>{"Unit saved.", "Unit saved.", "Unit removed."}));
  EXPECT_EQ(editors->items_note->text().toStdString(),
            "Unit removed. The connector uses the change at its next check; it needs no restart.");
}

TEST_F(EditorsTest, MyCompanyEditsTheSellerEntryTheConnectorLooksUp) {
  auto editors = open_editors();
  // The configured company has its entry: the form opens on it.
  forms.push_back(fill({{"city", "Sohar"}}));
  editors->_edit_own_company();
  EXPECT_EQ(titles.back(), "My company");
  EXPECT_EQ(opened_with.back()["street"], "Way 3021");
  EXPECT_EQ(parties_on_disk()["seller"]["Qalvo Oman SPC"]["city"], "Sohar");

  // Another company configured: a new seller entry, prefilled with its name.
  company = " Al Waha Trader's LLC ";
  // The configured name has a space at each end, while this is the trimmed form expected as the
  // key in the file. The lookups further down use the untrimmed name and must still find the
  // entry.
  const std::string waha = "Al Waha Trader's LLC";
  // Shows that the connector does not know the seller yet, so the later positive check is due to
  // the save.
  EXPECT_FALSE(tally_agent::seller_known(tally_connector::PartyDirectory{parties_on_disk()}, waha));
  forms.push_back(fill({{"street", "Way 1"}}));
  editors->_edit_own_company();
  EXPECT_EQ(titles.back(), "My company");
  EXPECT_EQ(opened_with.back()["name"], waha);
  ordered_json doc = parties_on_disk();
  // The script typed only a street, so the key comes from the prefilled name and the country is
  // stored as "OM".
  EXPECT_EQ(doc["seller"][waha], (ordered_json{{"street", "Way 1"}, {"country", "OM"}}));
  EXPECT_FALSE(doc["buyers"].contains(waha));
  // What the headline asks, and what the invoice's seller address reads.
  const tally_connector::PartyDirectory parties{doc};
  EXPECT_TRUE(tally_agent::seller_known(parties, " Al Waha Trader's LLC "));
  EXPECT_EQ(tally_connector::address_for(parties, company, "seller"),
            (ordered_json{{"street", "Way 1"}, {"country", "OM"}}));
  // The new entry is in row 1, directly after the first seller and ahead of the customers, since
  // sellers are listed before buyers.
  EXPECT_EQ(rows(editors->parties_table)[1], (std::vector<std::string>{waha, "My company", "", "OM", ""}));
  EXPECT_EQ(offers,
            (std::vector<std::string>{"Your company's details saved.", "Your company's details saved."}));
}

}  // namespace
}  // namespace agent_ui
