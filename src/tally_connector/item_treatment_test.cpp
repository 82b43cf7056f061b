#include "tally_connector/item_treatment.h"

#include "agent_config/data_dir.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace tally_connector {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

ItemTable table_of(const std::string& text) {
  TempDir dir;
  write_file(dir / "items.json", text);
  return _load_items_cfg(dir / "items.json");
}

const char* const ITEMS = R"({
  "_comment": ["Item VAT treatment", "one entry per stock item"],
  "default": "zero",
  "items": {
    "_note": "entries are keyed by the stock item's name",
    "Export Widget": {"category": "export", "exemption_code": "VATZR-OM-09"},
    "Capital": {"category": "Zero"},
    "Typo": {"category": "standrd"},
    "No Category": {"exemption_code": "VATEX-OM-01"},
    "Std Coded": {"category": "standard", "exemption_code": "VATZR-OM-09"},
    "Reduced": {"category": "reduced", "exemption_code": ""},
    "Reverse": {"category": "reverse_charge"},
    "Outside": {"category": "outside_scope"},
    "Numeric Code": {"category": "exempt", "exemption_code": 7},
    "Not A Map": "exempt",
    "Empty": {"category": ""},
    "False": {"category": false},
    "Nought": {"category": 0},
    "Empty List": {"category": []},
    "True": {"category": true},
    "List": {"category": ["exempt"]},
    "Blank Padded": {"category": " exempt "},
    " Keyed With Blanks ": {"category": "exempt"}
  }
})";

TEST(ItemTreatment, CategoryAndExemptionCodeOfEachEntry) {
  const ItemTable table = table_of(ITEMS);
  struct Case {
    const char* name;
    const char* category;
    std::optional<std::string> code;
  } cases[] = {
      {"Export Widget", "export", "VATZR-OM-09"},
      {"  Export Widget\t", "export", "VATZR-OM-09"},  // the looked-up name is trimmed
      {"export widget", "zero", std::nullopt},         // case matters: unlisted, so the default
      {"Capital", "standard", std::nullopt},           // an invalid own category never takes the default
      {"Typo", "standard", std::nullopt},
      {"Blank Padded", "standard", std::nullopt},
      {"No Category", "zero", "VATEX-OM-01"},    // the default; the code is the entry's own
      {"Std Coded", "standard", "VATZR-OM-09"},  // the code is not checked against the category
      {"Reduced", "reduced", ""},
      {"Reverse", "reverse_charge", std::nullopt},
      {"Outside", "outside_scope", std::nullopt},
      {"Numeric Code", "exempt", std::nullopt},  // a code that is not a text counts as none
      {"Not A Map", "zero", std::nullopt},       // not a map: no entry
      {"_note", "zero", std::nullopt},           // comment blocks are looked up like any name
      {"_comment", "zero", std::nullopt},
      {"Empty", "zero", std::nullopt},  // not given: empty, false, 0, empty sequence
      {"False", "zero", std::nullopt},
      {"Nought", "zero", std::nullopt},
      {"Empty List", "zero", std::nullopt},
      {"True", "standard", std::nullopt},  // given but not a text
      {"List", "standard", std::nullopt},
      {"Keyed With Blanks", "zero", std::nullopt},  // keys in the file are not trimmed
      {"Unlisted", "zero", std::nullopt},
      {"", "zero", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line_category(table, c.name), c.category) << c.name;
    EXPECT_EQ(line_exemption_code(table, c.name), c.code) << c.name;
  }
}

TEST(ItemTreatment, DefaultCategory) {
  struct Case {
    const char* doc;
    const char* name;
    const char* category;
  } cases[] = {
      {R"({"items": {"A": {"category": "zero"}}})", "B", "standard"},  // no default
      {R"({"items": {"A": {"category": "Zero"}}, "default": "exempt"})", "A", "standard"},
      {R"({"items": {"A": {}}, "default": "export"})", "A", "export"},
      {R"({"default": "export"})", "A", "export"},
      {R"({"items": [], "default": "exempt"})", "A", "exempt"},  // items not a map: empty
      {R"({"items": {}, "default": "Zero"})", "A", "standard"},  // an invalid default
      {R"({"items": {}, "default": "nil"})", "A", "standard"},
      {R"({"items": {}, "default": 5})", "A", "standard"},
      {R"({"items": {}, "default": ""})", "A", "standard"},
      {R"({"items": {}, "default": null})", "A", "standard"},
      {R"({"items": {"A": {"category": null}}, "default": "zero"})", "A", "zero"},
      {R"([{"items": {"A": {"category": "zero"}}}])", "A", "standard"},  // top level not a map
      {R"("zero")", "A", "standard"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_category(table_of(c.doc), c.name), c.category) << c.doc;
}

TEST(ItemTreatment, UnreadableFileGivesAnEmptyTableSilently) {
  TempDir dir;
  write_file(dir / "broken.json", R"({"items": {"A": {"category": "zero"}})");
  write_file(dir / "bad-utf8.json", "{\"items\": {\"A\xff\": {\"category\": \"zero\"}}}");
  for (const auto& path : {dir / "missing.json", dir / "broken.json", dir / "bad-utf8.json", dir.path()}) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const ItemTable table = _load_items_cfg(path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(table.doc, ordered_json::object()) << path;
    EXPECT_EQ(line_category(table, "A"), "standard");
    EXPECT_EQ(line_exemption_code(table, "A"), std::nullopt);
  }
}

TEST(ItemTreatment, LoadedTableDoesNotFollowLaterEdits) {
  TempDir dir;
  // A byte order mark, as Notepad writes one, is no part of the JSON.
  write_file(dir / "items.json",
             "\xEF\xBB\xBF"
             R"({"items": {"A": {"category": "zero"}}})");
  const ItemTable table = _load_items_cfg(dir / "items.json");
  write_file(dir / "items.json", R"({"items": {"A": {"category": "exempt"}}})");
  EXPECT_EQ(line_category(table, "A"), "zero");
}

TEST(ItemTreatment, ProcessTableLoadsOnceWhicheverThreadAsksFirst) {
  std::vector<const ItemTable*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &item_table(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<const ItemTable*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0]->doc, _load_items_cfg(agent_config::resource("items.json")).doc);
}

TEST(ItemTreatment, UnitCodes) {
  const ItemTable table{ordered_json::parse(
      R"({"units": {"Drum": "DR", " bundle ": " BE ", "Case": "", "Tin": 5, "PAIR": "XX"}})")};
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", "EA"},
      {"NOS", "EA"},
      {"PAIRS", "PR"},
      {"PAIR", "PR"},  // the map comes first
      {"DOZEN", "DZN"},
      {"SQM", "MTK"},
      {"HRS", "HUR"},
      {"DRUM", "DR"},
      {"BUNDLE", "BE"},
      {"CASE", std::nullopt},
      {"TIN", std::nullopt},
      {"MT", std::nullopt},
      {"Drum", std::nullopt},
  };
  for (const auto& [word, code] : cases) EXPECT_EQ(unit_code(table, word), code) << word;
  EXPECT_EQ(unit_code(ItemTable{}, "MT"), std::nullopt);
}

TEST(ItemTreatment, CategorySets) {
  for (std::string_view c : ZERO_TAX_CATEGORIES) EXPECT_TRUE(is_valid_tax_category(c)) << c;
  for (std::string_view c : {"standard", "reduced", "reverse_charge"}) {
    EXPECT_TRUE(is_valid_tax_category(c)) << c;
    EXPECT_FALSE(is_zero_tax_category(c)) << c;
  }
  EXPECT_FALSE(is_valid_tax_category("Standard"));
  EXPECT_FALSE(is_zero_tax_category(""));
}

}  // namespace
}  // namespace tally_connector
