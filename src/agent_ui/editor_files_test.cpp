/*
 * Checks the functions that read, change and lay out the editor's JSON data files, mostly by
 * looping over tables of cases. The tests follow the path of an edit: a file is read into an
 * ordered_json map, shown as rows or form values, checked as a form, merged into a record and
 * placed back into its section. Functions that can fail return an optional message, where nullopt
 * means success, and the form checks return either the accepted form or a Refusal. Key order is
 * part of the contract, so several tests compare keys as lists.
 */
#include "agent_ui/editor_files.h"

#include "tally_connector/item_treatment.h"
#include "test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agent_ui {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Collects the keys of the top level in iteration order, so a test can compare order by name
// without spelling out the values.
std::vector<std::string> keys_of(const ordered_json& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

// ---- the files -------------------------------------------------------------

TEST(EditorFiles, ReadGivesTheObjectOrAnEmptyMapAndTellsUnreadableFromMissing) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool problem;
    ordered_json doc;
  };
  // Text that parses but is not an object, such as [1, 2], is a problem just as broken JSON is. An
  // empty file is a problem too, while a missing one is simply an empty map.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false, ordered_json::object()},
      {"object", R"({"b": 1, "a": {"x": "ع"}})", false, ordered_json::parse(R"({"b": 1, "a": {"x": "ع"}})")},
      {"not json", "{\"buyers\": {", true, ordered_json::object()},
      {"empty", "", true, ordered_json::object()},
      {"list", "[1, 2]", true, ordered_json::object()},
      {"text", "\"hello\"", true, ordered_json::object()},
  };
  for (const Case& c : cases) {
    fs::path path = tmp / (std::string(c.name) + ".json");
    if (c.content) write_file(path, *c.content);
    // _read_json gives the same empty map for a missing and for a broken file, which is enough for
    // display. A caller about to write needs read_for_change, whose problem field tells the two
    // apart.
    EXPECT_EQ(_read_json(path), c.doc) << c.name;
    DataFile file = read_for_change(path);
    EXPECT_EQ(file.problem.has_value(), c.problem) << c.name;
    // Order matters because a change writes the whole document back, and the user's own
    // arrangement has to survive that.
    if (!c.problem) {
      EXPECT_EQ(keys_of(file.doc), keys_of(c.doc)) << c.name << ": order kept";
    }
  }
  // A directory under the file's name exists but cannot be read as a file, so it must be reported
  // and not be taken for a missing file.
  fs::create_directories(tmp / "folder.json");
  EXPECT_TRUE(read_for_change(tmp / "folder.json").problem);
}

TEST(EditorFiles, WriteIsTwoSpaceIndentedUtf8WithoutFinalNewlineAndLeavesNoTmp) {
  TempDir tmp;
  // Neither "new" nor "deeper" exists yet, so the write has to create both levels first.
  fs::path path = tmp / "new" / "deeper" / "parties.json";
  // In this brace notation a list becomes an object when each of its elements is a pair that
  // starts with a string. The two plain strings under "_comment" therefore become an array.
  ordered_json doc = {{"seller", ordered_json::object()},
                      {"buyers", {{"شركة الخليج & Co", {{"city", "مسقط"}, {"country", "OM"}}}}},
                      {"_comment", {"a", "b"}}};
  EXPECT_EQ(_write_json(path, doc), std::nullopt);
  // The exact text pins the format: an empty object stays on one line, Arabic and "&" are not
  // escaped, keys keep their insertion order and nothing follows the last brace.
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"seller\": {},\n"
            "  \"buyers\": {\n"
            "    \"شركة الخليج & Co\": {\n"
            "      \"city\": \"مسقط\",\n"
            "      \"country\": \"OM\"\n"
            "    }\n"
            "  },\n"
            "  \"_comment\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ]\n"
            "}");
  // The temporary file is named after the target with ".tmp" added, and must be gone once the
  // write has succeeded.
  EXPECT_FALSE(fs::exists(tmp / "new" / "deeper" / "parties.json.tmp"));
}

TEST(EditorFiles, FailedWritesGiveAMessageAndLeaveTheFileAsItWas) {
  TempDir tmp;
  // The folder cannot be created: a file stands where it should be.
  write_file(tmp / "blocked", "x");
  std::optional<std::string> error = _write_json(tmp / "blocked" / "parties.json", ordered_json::object());
  ASSERT_TRUE(error);
  // The message has to carry the path, so the user can tell which place could not be written.
  EXPECT_THAT(*error, HasSubstr("blocked"));

  // The temporary file cannot be written.
  fs::path path = tmp / "items.json";
  write_file(path, "{\"items\": {}}");
  // A directory under the temporary file's name keeps that file from being opened, so the write
  // fails before the target is touched.
  fs::create_directories(tmp / "items.json.tmp");
  error = _write_json(path, {{"items", {{"Chair", {{"category", "zero"}}}}}});
  ASSERT_TRUE(error);
  EXPECT_THAT(*error, HasSubstr("items.json.tmp"));
  EXPECT_EQ(read_file(path), "{\"items\": {}}");
}

TEST(EditorFiles, ChangeWorksOnTheFileAsItIsNowAndNeverReplacesOneItCannotRead) {
  TempDir tmp;
  fs::path path = tmp / "parties.json";
  // Makes a change function for a given name. The inner lambda copies the name because it outlives
  // the call that made it, and it passes on the result of store_entry so that a refusal there
  // reaches the caller of change_data_file.
  auto add = [](const std::string& name) {
    return [name](ordered_json& doc) {
      return store_entry(doc, "buyers", std::nullopt, name, {{"country", "OM"}});
    };
  };
  // Missing: created with the one entry.
  ASSERT_EQ(change_data_file(path, add("A")), std::nullopt);
  // Someone else's entry written meanwhile survives the next change.
  write_file(path, R"({"buyers": {"A": {"country": "OM"}, "B": {"city": "Sohar"}}, "extra": 1})");
  // B and "extra" were written behind the editor's back. They survive because the change is
  // applied to a fresh read of the file, giving A, B, C.
  ASSERT_EQ(change_data_file(path, add("C")), std::nullopt);
  ordered_json doc = _read_json(path);
  EXPECT_EQ(keys_of(doc["buyers"]), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(doc["extra"], 1);

  // The first three texts fail on reading: cut short, not an object, empty. The last two are
  // readable objects whose "buyers" is a list or a text, so there it is the change itself that has
  // to refuse.
  const std::vector<std::string> unreadable = {"{\"buyers\": {\"A\": ", "[]", "", R"({"buyers": ["A", "B"]})",
                                               R"({"buyers": "A"})"};
  for (const std::string& content : unreadable) {
    write_file(path, content);
    std::optional<std::string> error = change_data_file(path, add("D"));
    ASSERT_TRUE(error) << content;
    EXPECT_THAT(*error, HasSubstr("could not be read")) << content;
    EXPECT_THAT(*error, HasSubstr("parties.json")) << content;
    // A refused change writes nothing: the content stays byte for byte the same and no temporary
    // file appears.
    EXPECT_EQ(read_file(path), content);
    EXPECT_FALSE(fs::exists(tmp / "parties.json.tmp"));
  }
}

// ---- the tables -------------------------------------------------------------

TEST(EditorFiles, PartyRowsListSellerThenBuyersAndHideCommentsAndNonRecords) {
  // The seller stands after the buyers here, yet must be listed first. "_comment" keys, the text
  // under "Note" and the unknown section "other" give no row, while the empty object "Bare" is
  // still a record, which leaves three rows.
  ordered_json parties = ordered_json::parse(R"({
    "_comment": ["top"],
    "buyers": {"_comment": ["x"], "Gulf": {"city": "Muscat", "country": "OM", "identifier": "123"},
               "Note": "not a record", "Bare": {}},
    "seller": {"Me & Co": {"city": "Sohar", "country": null}},
    "other": {"Nobody": {}}
  })");
  std::vector<PartyRow> rows = party_rows(parties);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].identity, "seller|Me & Co");
  EXPECT_EQ(rows[0].type, "My company");
  EXPECT_EQ(rows[0].city, "Sohar");
  // A stored null shows as empty text, neither as "null" nor as the OM that the form would fill
  // in.
  EXPECT_EQ(rows[0].country, "");
  EXPECT_EQ(rows[1].identity, "buyers|Gulf");
  EXPECT_EQ(rows[1].type, "Customer");
  EXPECT_EQ(rows[1].identifier, "123");
  EXPECT_EQ(rows[2].name, "Bare");

  // Sections of the wrong type give no rows instead of an exception, so the table can still be
  // shown for a damaged file.
  EXPECT_TRUE(party_rows(ordered_json::parse(R"({"seller": null, "buyers": ["A"]})")).empty());
  // The identity is split at its first bar. A party name may hold bars of its own, so the rest,
  // "A|B", stays whole.
  EXPECT_EQ(split_identity("buyers|A|B"), (std::pair<std::string, std::string>{"buyers", "A|B"}));
}

TEST(EditorFiles, ItemRowsShowStandardWhereNoCategoryWhateverTheDefault) {
  // The file's "default" of zero must not reach the rows: Chair has no category and shows as
  // standard. "_c" is left out although it looks like a proper record, because of its underscore,
  // and "Odd" because it is a number.
  ordered_json cfg = ordered_json::parse(R"({
    "default": "zero",
    "items": {"_c": {"category": "zero"}, "Chair": {}, "Laptop": {"category": "export", "exemption_code": "VATZR-OM-09"},
              "Tea": {"category": "reduced"}, "Odd": 5}
  })");
  std::vector<ItemRow> rows = item_rows(cfg);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "Chair");
  EXPECT_EQ(rows[0].category, "standard");
  EXPECT_EQ(rows[1].category, "export");
  EXPECT_EQ(rows[1].exemption_code, "VATZR-OM-09");
  EXPECT_EQ(rows[2].category, "reduced");
  EXPECT_TRUE(item_rows(ordered_json::parse(R"({"items": ["Chair"]})")).empty());
}

// ---- the forms --------------------------------------------------------------

TEST(EditorFiles, FormValuesShowStoredValuesAsText) {
  // The number 112 has to come out as the text "112". The other values cover null, false, zero and
  // empty text, and "country" is absent altogether; these five read as an empty field.
  ordered_json former = ordered_json::parse(R"({"city": "Muscat", "postal_code": 112, "street": null,
                                                "region": false, "street2": 0, "identifier": ""})");
  ordered_json values = form_values(former, "Gulf");
  EXPECT_EQ(values["name"], "Gulf");
  EXPECT_EQ(field_text(values, "postal_code"), "112");
  for (const char* key : {"street", "region", "street2", "identifier", "country"}) {
    EXPECT_EQ(field_text(values, key), "") << key;
  }
  // Reading an absent key with operator[] also gives null here, so this holds whether the name is
  // stored as null or left out.
  EXPECT_TRUE(form_values(ordered_json::object(), std::nullopt)["name"].is_null());

  // Text of blanks counts as missing, and so does an absent key. A flag that is false counts as
  // answered, since false is a valid choice.
  EXPECT_TRUE(missing_required({{"name", "  "}}, {"name"}));
  EXPECT_TRUE(missing_required({{"other", "x"}}, {"name"}));
  EXPECT_FALSE(missing_required({{"name", " x "}, {"flag", false}}, {"name", "flag"}));
}

TEST(EditorFiles, PartyFormCountryIsTwoLettersUpperCaseOrOm) {
  struct Case {
    std::string typed;
    std::optional<std::string> stored;  // nullopt: refused
  };
  // Blank input falls back to OM, and other input is trimmed and put in upper case. Length is
  // counted in letters, not bytes: the Arabic case has two letters in four UTF-8 bytes and is
  // accepted unchanged.
  const std::vector<Case> cases = {{"om", "OM"},           {"", "OM"},          {"   ", "OM"}, {" cn ", "CN"},
                                   {"Oman", std::nullopt}, {"O", std::nullopt}, {"عم", "عم"}};
  for (const Case& c : cases) {
    auto checked = party_from_form({{"name", "Gulf"}, {"country", c.typed}});
    if (!c.stored) {
      ASSERT_TRUE(std::holds_alternative<Refusal>(checked)) << c.typed;
      EXPECT_EQ(std::get<Refusal>(checked).title, "Country code");
      EXPECT_EQ(std::get<Refusal>(checked).text,
                "Use the two-letter country code, e.g. OM for Oman or CN for China.");
    } else {
      ASSERT_TRUE(std::holds_alternative<PartyForm>(checked)) << c.typed;
      EXPECT_EQ(std::get<PartyForm>(checked).fields["country"], *c.stored) << c.typed;
    }
  }
}

TEST(EditorFiles, PartyRecordPutsTheFormFirstAndKeepsEverythingElse) {
  ordered_json collected = {{"name", "  Gulf Trading  "},
                            {"street", ""},
                            {"street2", ""},
                            {"city", " Sohar "},
                            {"region", ""},
                            {"postal_code", ""},
                            {"country", "om"},
                            {"identifier", "  "},
                            {"identifier_scheme", ""},
                            {"logo_url", ""}};
  auto checked = party_from_form(collected);
  ASSERT_TRUE(std::holds_alternative<PartyForm>(checked));
  const PartyForm& form = std::get<PartyForm>(checked);
  EXPECT_EQ(form.name, "Gulf Trading");
  // Values are trimmed and the empty ones dropped, so of nine fields just city and country remain.
  // The name is held apart because it becomes the key of the entry, not a field in it.
  EXPECT_EQ(form.fields, (ordered_json{{"city", "Sohar"}, {"country", "OM"}}));

  ordered_json former = ordered_json::parse(R"({"_note": "hand written", "street": "Way 1", "city": "Muscat",
                                                "identifier_scheme": "CR", "vat": {"x": 1}})");
  ordered_json record = party_record(form, former);
  // The form's fields come first, then what is left of the former record in its old order. "city"
  // is in both and appears once, at the form's place and with the form's value.
  EXPECT_EQ(keys_of(record),
            (std::vector<std::string>{"city", "country", "_note", "street", "identifier_scheme", "vat"}));
  EXPECT_EQ(record["city"], "Sohar");
  EXPECT_EQ(record["street"], "Way 1");  // emptied in the form: kept
  EXPECT_EQ(record["identifier_scheme"], "CR");
  // Fields the form knows nothing of are carried over as they are, nested values included.
  EXPECT_EQ(record["vat"], former["vat"]);
}

TEST(EditorFiles, ItemFormNeedsACodeForZeroExportAndExemptAndKeepsOtherFields) {
  // The former record holds a code on purpose. Unlike an emptied party field, an emptied code must
  // not be kept: exempt changed to standard gives a category and "_note", with no exemption_code
  // left over.
  const ordered_json former = {{"category", "exempt"}, {"exemption_code", "VATEX-OM-01"}, {"_note", "n"}};
  struct Case {
    std::string category, code;
    bool refused;
    ordered_json record;
  };
  const std::vector<Case> cases = {
      {"standard", "", false, {{"category", "standard"}, {"_note", "n"}}},
      {"exempt", " ", true, {}},
      {"zero", "", true, {}},
      {"export", "", true, {}},
      {"outside_scope", "", false, {{"category", "outside_scope"}, {"_note", "n"}}},
      {"export",
       " VATZR-OM-09 ",
       false,
       {{"category", "export"}, {"exemption_code", "VATZR-OM-09"}, {"_note", "n"}}},
      {"reduced", "", false, {{"category", "reduced"}, {"_note", "n"}}},
  };
  for (const Case& c : cases) {
    auto checked =
        item_from_form({{"name", " Chair "}, {"category", c.category}, {"exemption_code", c.code}});
    // A refused form yields no ItemForm, so there is no record to compare and the case ends here.
    if (c.refused) {
      ASSERT_TRUE(std::holds_alternative<Refusal>(checked)) << c.category;
      EXPECT_EQ(std::get<Refusal>(checked).title, "Exemption code required");
      EXPECT_EQ(std::get<Refusal>(checked).text,
                "A " + c.category +
                    " item needs an exemption code, or Oman will reject the invoice.\n\n"
                    "Pick the reason from the list.");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ItemForm>(checked)) << c.category;
    EXPECT_EQ(std::get<ItemForm>(checked).name, "Chair");
    EXPECT_EQ(item_record(std::get<ItemForm>(checked), former), c.record) << c.category;
  }
}

// Only a code of Oman's list that goes with the category is saved.
TEST(EditorFiles, ItemFormTakesOnlyOmansCodesForTheirCategory) {
  struct Case {
    std::string category, code;
    const char* refusal;  // the title, or nullptr when saved
  };
  // Codes are refused for different reasons: not in the list ("food"), in the wrong case,
  // belonging to another category (VATZR-OM-01 with export), or given for a category that takes
  // none (standard). The title also differs from the "Exemption code required" of an empty code.
  for (const Case& c : {
           Case{"zero", "VATZR-OM-01", nullptr},
           Case{"exempt", "VATEX-OM-04", nullptr},
           Case{"export", "VATZR-OM-10", nullptr},
           Case{"zero", "food", "Exemption code"},
           Case{"zero", "vatzr-om-01", "Exemption code"},  // the platform compares exactly
           Case{"zero", "VATZR-OM-17", "Exemption code"},
           Case{"zero", "VATEX-OM-03", "Exemption code"},
           Case{"exempt", "VATZR-OM-01", "Exemption code"},
           Case{"export", "VATZR-OM-01", "Exemption code"},
           Case{"standard", "VATZR-OM-01", "Exemption code"},
           Case{"reverse_charge", "VATEX-OM-01", "Exemption code"},
       }) {
    auto checked = item_from_form({{"name", "Rice"}, {"category", c.category}, {"exemption_code", c.code}});
    if (c.refusal == nullptr) {
      EXPECT_TRUE(std::holds_alternative<ItemForm>(checked)) << c.category << " " << c.code;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Refusal>(checked)) << c.category << " " << c.code;
    EXPECT_EQ(std::get<Refusal>(checked).title, c.refusal);
    // The refusal names the offending field by its key in the form.
    EXPECT_EQ(std::get<Refusal>(checked).field, "exemption_code");
  }
}

TEST(EditorFiles, TheItemFormOffersOnlyCategoriesTheConnectorAccepts) {
  // Ties the editor's list to the connector's own check: a category added to the form but unknown
  // to the connector fails here. The reverse is not tested, so the connector may accept more than
  // the form offers.
  for (const std::string& category : VAT_CATEGORIES) {
    EXPECT_TRUE(tally_connector::is_valid_tax_category(category)) << category;
  }
  for (const std::string& category : CATEGORIES_NEEDING_CODE) {
    EXPECT_TRUE(tally_connector::is_zero_tax_category(category)) << category;
  }
}

// ---- placing entries -----------------------------------------------------------

TEST(EditorFiles, StoringKeepsPlacesReplacesInPlaceAndMovesRenamesToTheEnd) {
  const ordered_json start = ordered_json::parse(
      R"({"buyers": {"A": {"city": "a"}, "_c": "note", "B": {"city": "b"}, "C": {"city": "c"}}})");
  struct Case {
    const char* what;
    std::optional<std::string> former;
    std::string name;
    std::vector<std::string> order;
  };
  // An entry saved under its own name keeps its place, as does one that is overwritten by an add.
  // A rename takes the old key out: A renamed to Z goes to the end, and A renamed to C leaves a
  // single C holding the new record.
  const std::vector<Case> cases = {
      {"edit under its own name", "A", "A", {"A", "_c", "B", "C"}},
      {"rename to a new name", "A", "Z", {"_c", "B", "C", "Z"}},
      {"rename onto another", "A", "C", {"_c", "B", "C"}},
      {"add over an existing name", std::nullopt, "B", {"A", "_c", "B", "C"}},
      {"add a new name", std::nullopt, "D", {"A", "_c", "B", "C", "D"}},
  };
  for (const Case& c : cases) {
    ordered_json doc = start;
    // Each case starts from its own copy of the document. Merging with older fields is done
    // beforehand by party_record or item_record, so store_entry puts in the record as it is given.
    ASSERT_EQ(store_entry(doc, "buyers", c.former, c.name, {{"city", "new"}}), std::nullopt) << c.what;
    EXPECT_EQ(keys_of(doc["buyers"]), c.order) << c.what;
    EXPECT_EQ(doc["buyers"][c.name], (ordered_json{{"city", "new"}})) << c.what << ": nothing merged";
  }

  // A section that is null counts as empty and is filled where it stands, so "seller" stays
  // second. The absent "items" is created at the end.
  ordered_json doc = ordered_json::parse(R"({"_c": 1, "seller": null, "default": "zero"})");
  ASSERT_EQ(store_entry(doc, "seller", std::nullopt, "Me", {{"country", "OM"}}), std::nullopt);
  ASSERT_EQ(store_entry(doc, "items", std::nullopt, "Chair", {{"category", "zero"}}), std::nullopt);
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"_c", "seller", "default", "items"}));

  // A section holding a list, a text or a number might be somebody's data in the wrong shape. Both
  // functions must return a message and leave the document equal to the copy taken before.
  for (const char* section : {R"(["A"])", R"("A")", "3"}) {
    ordered_json odd = {{"buyers", ordered_json::parse(section)}};
    const ordered_json before = odd;
    EXPECT_TRUE(store_entry(odd, "buyers", std::nullopt, "A", ordered_json::object())) << section;
    EXPECT_TRUE(remove_entry(odd, "buyers", "A")) << section;
    EXPECT_EQ(odd, before);
  }
}

TEST(EditorFiles, RemovingTakesOutOneEntryAndToleratesItsAbsence) {
  ordered_json doc = ordered_json::parse(R"({"buyers": {"A": {}, "_c": "x", "B": {}}})");
  EXPECT_EQ(remove_entry(doc, "buyers", "A"), std::nullopt);
  // An entry that is already gone, or a whole section that is, counts as success, because the
  // wanted state is reached. The final comparison also shows that no empty "seller" section is
  // created on the way.
  EXPECT_EQ(remove_entry(doc, "buyers", "Gone"), std::nullopt);
  EXPECT_EQ(remove_entry(doc, "seller", "Me"), std::nullopt);
  EXPECT_EQ(doc, ordered_json::parse(R"({"buyers": {"_c": "x", "B": {}}})"));
}

}  // namespace
}  // namespace agent_ui
