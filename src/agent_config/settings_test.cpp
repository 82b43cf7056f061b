/*
 * Checks how agent.yaml is found, loaded and read: first the order of the candidate paths, then
 * which files are accepted or skipped, then how the getters layer variable, file and default.
 * Loading works on state of the whole process, so the fixture clears it before and after each
 * test, and loops clear it for each row. The getter tests use made-up names such as X_TEXT and
 * s.v, which keeps them apart from the real settings. A last test adds notes from several threads
 * at once.
 */
#include "agent_config/settings.h"

#include "test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace agent_config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Gives each test an empty tree, unset variables and a temporary directory to work in.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::_reset();
    for (const char* name : {"QALVO_AGENT_CONFIG", "APPDATA", "X_TEXT", "X_FLAG", "X_NUMBER", "X_LIST"})
      env_.set(name, std::nullopt);
    // With APPDATA unset the per-user folder lies under the home directory, so HOME points into
    // the temporary directory to keep a real settings file out of the tests.
    env_.set("HOME", dir_.path().string());
  }
  void TearDown() override { detail::_reset(); }

  // Makes `yaml` the settings tree.
  void use_yaml(const std::string& yaml) {
    fs::path file = dir_ / "settings.yaml";
    write_file(file, yaml);
    load(file);
    // Guards the tests that follow: a refused file would leave an empty tree, and rows that expect
    // the default would pass for the wrong reason.
    ASSERT_EQ(config_path(), file) << "not accepted: " << yaml;
  }

  fs::path make_dir(const std::string& name) {
    fs::path dir = dir_ / name;
    fs::create_directories(dir);
    return dir;
  }

  ScopedEnv env_;
  TempDir dir_;
};

// ---- where agent.yaml is looked for ----

TEST_F(SettingsTest, CandidatesInOrderExplicitTrimmedThenProgramThenPerUser) {
  // The blanks and the tab around the path are trimmed, and the relative path is kept relative.
  env_.set("QALVO_AGENT_CONFIG", " \tconf/agent.yaml  ");
  env_.set("APPDATA", "/profile/Roaming");
  EXPECT_THAT(detail::_candidate_paths("/opt/qalvo"),
              ElementsAre(fs::path("conf/agent.yaml"), fs::path("/opt/qalvo/agent.yaml"),
                          fs::path("/profile/Roaming/Qalvo/TallyAgent/agent.yaml")));

  // A blank variable adds no candidate at all, and an empty APPDATA counts as unset, so the list
  // shrinks to two and the second one moves under the home directory.
  env_.set("QALVO_AGENT_CONFIG", "   ");
  env_.set("APPDATA", "");
  env_.set("HOME", "/home/clerk");
  env_.set("USERPROFILE", "/home/clerk");  // Windows' home
  EXPECT_THAT(
      detail::_candidate_paths("/opt/qalvo"),
      ElementsAre(fs::path("/opt/qalvo/agent.yaml"), fs::path("/home/clerk/Qalvo/TallyAgent/agent.yaml")));
  // The program directory comes first here only because the variable is still blank.
  EXPECT_EQ(candidate_paths()[0], _app_dir() / "agent.yaml");
}

TEST_F(SettingsTest, ProgramDirectoryOfATestProgramIsTheCheckout) {
  EXPECT_EQ(_app_dir(), fs::path(QALVO_SOURCE_DIR));
  // A packaged run whose executable cannot be found looks nowhere else.
  env_.set("APPDATA", "/profile/Roaming");
  // If the empty directory were joined with the file name, the result would be a relative
  // "agent.yaml" and the working directory would be searched.
  EXPECT_THAT(detail::_candidate_paths(fs::path()),
              ElementsAre(fs::path("/profile/Roaming/Qalvo/TallyAgent/agent.yaml")));
}

// ---- loading ----

class LoadTest : public SettingsTest {
 protected:
  // The order matters: the base class unsets APPDATA, which is then set to a temporary folder, and
  // only after that does default_config_path give a path inside it. The file written there is the
  // last candidate, the one a search reaches when the others are skipped.
  void SetUp() override {
    SettingsTest::SetUp();
    app_ = make_dir("app");
    env_.set("APPDATA", make_dir("roaming").string());
    per_user_ = default_config_path();
    fs::create_directories(per_user_.parent_path());
    write_file(per_user_, "tally:\n  company: Per User\n");
  }
  // Puts a temporary directory in the place of the program directory, so that an agent.yaml in the
  // checkout has no influence.
  const YamlValue& load_all() { return detail::_load_candidates(detail::_candidate_paths(app_)); }
  std::string company() {
    const YamlValue* v = _dig("tally.company");
    // The marker tells a missing company from one that is present with an empty text.
    return v ? v->text : "<absent>";
  }

  fs::path app_;
  fs::path per_user_;
};

TEST_F(LoadTest, MissingExplicitFileIsSkippedSilently) {
  env_.set("QALVO_AGENT_CONFIG", (dir_ / "missing.yaml").string());
  write_file(app_ / "agent.yaml", "tally:\n  company: Beside Program\n");
  load_all();
  EXPECT_EQ(config_path(), app_ / "agent.yaml");
  EXPECT_EQ(company(), "Beside Program");
  EXPECT_TRUE(notes().empty());

  fs::remove(app_ / "agent.yaml");
  // Loading again in the same test replaces the tree but keeps the notes, so the empty list at the
  // end covers both loads.
  load_all();
  EXPECT_EQ(config_path(), per_user_);
  EXPECT_EQ(company(), "Per User");
  EXPECT_TRUE(notes().empty());
}

TEST_F(LoadTest, UnusableFilesAddOneNoteEachAndTheSearchGoesOn) {
  struct Case {
    std::string content;
    std::string note_tail;  // after "{path}: "
  };
  // The note has to name the place of the error. In "tally: x: y" the second colon is the ninth
  // character. In the last row the byte E9 starts a three-byte UTF-8 character at column 13, but a
  // line feed follows it.
  const Case cases[] = {
      {"tally: x: y\n",
       "could not be read (mapping values are not allowed in this context at line 1, column 9) - ignored"},
      {"- a\n- b\n", "top level is not a mapping - ignored"},
      {"'just text'\n", "top level is not a mapping - ignored"},
      {"a: 1\n---\nb: 2\n",
       "could not be read (expected a single document in the stream, but found another document at line 2, "
       "column 1) - ignored"},
      {"company: Caf\xE9\n",
       "could not be read (incomplete UTF-8 octet sequence at line 1, column 13) - ignored"},
  };
  for (const Case& c : cases) {
    detail::_reset();
    fs::path bad = dir_ / "bad.yaml";
    write_file(bad, c.content);
    env_.set("QALVO_AGENT_CONFIG", bad.string());
    load_all();
    EXPECT_THAT(notes(), ElementsAre(bad.string() + ": " + c.note_tail)) << c.content;
    // The program directory holds no file in this test, so the search passes it without a note and
    // ends at the per-user file.
    EXPECT_EQ(config_path(), per_user_);
    EXPECT_EQ(company(), "Per User");
  }
}

TEST_F(LoadTest, EmptyOrNullFileIsAcceptedAsEmptyMap) {
  // An empty file, a comment alone, a null and a byte order mark alone all count as a file without
  // settings.
  for (const char* content : {"", "# nothing yet\n", "~\n", "\xEF\xBB\xBF"}) {
    detail::_reset();
    write_file(app_ / "agent.yaml", content);
    const YamlValue& tree = load_all();
    EXPECT_TRUE(tree.is_map());
    EXPECT_TRUE(tree.entries.empty());
    EXPECT_EQ(config_path(), app_ / "agent.yaml");  // the per-user file is not read
    EXPECT_EQ(company(), "<absent>");
    EXPECT_TRUE(notes().empty());
  }
}

TEST_F(LoadTest, ByteOrderMarkIsIgnored) {
  write_file(app_ / "agent.yaml", "\xEF\xBB\xBFtally:\n  company: With BOM\n");
  load_all();
  EXPECT_EQ(company(), "With BOM");
}

TEST_F(LoadTest, NothingAcceptedLeavesEmptyTreeWithoutNote) {
  // Without this the per-user file would be accepted and the empty result could not be seen.
  fs::remove(per_user_);
  fs::create_directories(app_ / "agent.yaml");  // a directory is not a file
  const YamlValue& tree = load_all();
  EXPECT_TRUE(tree.is_map());
  EXPECT_TRUE(tree.entries.empty());
  EXPECT_EQ(config_path(), std::nullopt);
  EXPECT_TRUE(notes().empty());
}

TEST_F(LoadTest, ExplicitPathIsTheOnlyOneTriedAndReplacesTheTree) {
  load_all();
  EXPECT_EQ(company(), "Per User");
  // The per-user file still exists, but an explicit path switches the search off; the earlier tree
  // is dropped even though nothing takes its place.
  load(dir_ / "missing.yaml");
  EXPECT_EQ(config_path(), std::nullopt);
  EXPECT_EQ(company(), "<absent>");
}

// ---- reading values ----

TEST_F(SettingsTest, DigFollowsMapsOnly) {
  use_yaml("a:\n  b:\n    c: 1\n  n: ~\n  s: text\n  list: [x]\n");
  ASSERT_NE(_dig("a.b.c"), nullptr);
  EXPECT_EQ(_dig("a.b.c")->text, "1");
  EXPECT_TRUE(_dig("a.b")->is_map());
  // In turn: a null value, a step through text, a step into a list by index, a missing key, a key
  // that exists only further down, a step past a number, a different case, and an empty path.
  for (const char* path : {"a.n", "a.s.x", "a.list.0", "a.missing", "b", "a.b.c.d", "A.b.c", ""})
    EXPECT_EQ(_dig(path), nullptr) << path;
}

TEST_F(SettingsTest, GetLayersEnvironmentFileDefault) {
  use_yaml("s:\n  text: ' from file '\n  blank: '   '\n  zero: 0\n  flag: off\n");
  const auto fallback = std::optional<YamlValue>(YamlValue::make_text("default"));

  env_.set("X_TEXT", "  from env ");
  EXPECT_EQ(get("X_TEXT", "s.text", fallback)->text, "  from env ");  // untrimmed
  // The variable stays blank from here on, so the remaining calls that name it are answered by the
  // file or the default.
  env_.set("X_TEXT", " \t ");
  EXPECT_EQ(get("X_TEXT", "s.text", fallback)->text, " from file ");
  EXPECT_EQ(get(nullptr, "s.text", fallback)->text, " from file ");
  EXPECT_EQ(get("X_TEXT", "s.blank", fallback)->text, "default");
  EXPECT_EQ(get("X_TEXT", "s.missing", fallback)->text, "default");
  EXPECT_EQ(get("X_TEXT", "s.missing"), std::nullopt);

  std::optional<YamlValue> zero = get("X_TEXT", "s.zero", fallback);
  EXPECT_EQ(zero->kind, YamlValue::Kind::Int);  // a number is never blank
  EXPECT_EQ(zero->text, "0");
  // An unquoted off is a YAML boolean and keeps that kind.
  EXPECT_EQ(get("X_TEXT", "s.flag", fallback)->kind, YamlValue::Kind::Bool);
  EXPECT_EQ(get_text("X_TEXT", "s.zero", "9"), "0");
  EXPECT_EQ(get_text("X_TEXT", "s.blank", "9"), "9");
}

// The two places a value can come from, shared by the tables for get_bool, get_int and get_list.
struct Row {
  std::optional<std::string> env;  // value of the variable, nullopt when unset
  std::string yaml;                // the value under s.v, empty for no key
};

// The value is pasted in unchanged, so a row chooses its YAML kind by quoting: 5.0 is a number and
// '5.0' is text.
std::string yaml_for(const Row& row) {
  return row.yaml.empty() ? "s: {}\n" : "s:\n  v: " + row.yaml + "\n";
}

struct BoolCase {
  Row row;
  bool fallback;
  bool expected;
};

TEST_F(SettingsTest, GetBool) {
  // Where a value is present, the fallback is the opposite of the expected result, so a pass
  // cannot come from the fallback. The three rows with true twice are the null, the empty text and
  // the missing key, where the fallback must be used. In the row with "0" the variable wins over
  // the file although it means false.
  const BoolCase cases[] = {
      {{"Yes", ""}, false, true},
      {{"y", ""}, true, false},
      {{" ON ", ""}, false, true},
      {{"1", ""}, false, true},
      {{"0", "true"}, true, false},
      {{"enable", ""}, true, false},
      {{"  ", "on"}, false, true},
      {{std::nullopt, "'off'"}, true, false},
      {{std::nullopt, "'yes'"}, false, true},
      {{std::nullopt, "1"}, false, true},
      {{std::nullopt, "1.0"}, true, false},
      {{std::nullopt, "~"}, true, true},
      {{std::nullopt, "''"}, true, true},
      {{std::nullopt, ""}, true, true},
      {{std::nullopt, "[on]"}, true, false},
  };
  for (const BoolCase& c : cases) {
    detail::_reset();
    env_.set("X_FLAG", c.row.env);
    use_yaml(yaml_for(c.row));
    EXPECT_EQ(get_bool("X_FLAG", "s.v", c.fallback), c.expected)
        << "env=" << c.row.env.value_or("<unset>") << " yaml=" << c.row.yaml;
  }
}

struct IntCase {
  Row row;
  long long expected;
  std::string note;  // "" when no note is expected
};

TEST_F(SettingsTest, GetIntAndItsNote) {
  // The smallest value is written as a subtraction because 9223372036854775808 does not fit a long
  // long before the minus is applied. One more than the largest value is refused, not wrapped.
  // Digits outside ASCII are refused too, as in the row with two Arabic-Indic digits. The last
  // rows check the quoting in the note: double quotes around a text with an apostrophe, and
  // escapes for a backslash, a tab, a control character and a no-break space.
  const IntCase cases[] = {
      {{" -12 ", ""}, -12, ""},
      {{"+7", "3"}, 7, ""},
      {{std::nullopt, "0"}, 0, ""},
      {{std::nullopt, "0x10"}, 16, ""},
      {{std::nullopt, "'  42 '"}, 42, ""},
      {{std::nullopt, "-9223372036854775808"}, -9223372036854775807LL - 1, ""},
      {{"", "~"}, 9123, ""},
      {{"abc", "1"}, 9123, "s.v: 'abc' is not a number - using 9123"},
      {{std::nullopt, "5.0"}, 9123, "s.v: 5.0 is not a number - using 9123"},
      {{std::nullopt, "'5.0'"}, 9123, "s.v: '5.0' is not a number - using 9123"},
      {{std::nullopt, "yes"}, 9123, "s.v: true is not a number - using 9123"},
      {{std::nullopt, "[1]"}, 9123, "s.v: [1] is not a number - using 9123"},
      {{std::nullopt, "9223372036854775808"}, 9123, "s.v: 9223372036854775808 is not a number - using 9123"},
      {{"99999999999999999999", ""}, 9123, "s.v: '99999999999999999999' is not a number - using 9123"},
      {{"1_000", ""}, 9123, "s.v: '1_000' is not a number - using 9123"},
      {{"+-5", ""}, 9123, "s.v: '+-5' is not a number - using 9123"},
      {{"\xD9\xA1\xD9\xA2", ""}, 9123, "s.v: '\xD9\xA1\xD9\xA2' is not a number - using 9123"},
      {{"it's", ""}, 9123, "s.v: \"it's\" is not a number - using 9123"},
      {{"'\"\\", ""}, 9123, "s.v: '\\'\"\\\\' is not a number - using 9123"},
      {{"8\t0\x01\xC2\xA0", ""}, 9123, "s.v: '8\\t0\\x01\\xa0' is not a number - using 9123"},
  };
  for (const IntCase& c : cases) {
    detail::_reset();
    env_.set("X_NUMBER", c.row.env);
    use_yaml(yaml_for(c.row));
    EXPECT_EQ(get_int("X_NUMBER", "s.v", 9123), c.expected) << c.row.yaml;
    if (c.note.empty())
      EXPECT_TRUE(notes().empty()) << c.row.yaml;
    else
      EXPECT_THAT(notes(), ElementsAre(c.note));
  }
}

struct ListCase {
  Row row;
  std::vector<std::string> expected;
};

TEST_F(SettingsTest, GetList) {
  const std::vector<std::string> fallback = {"ZRC-", "ZRS-"};
  // The first row shows that a list from the variable replaces the one in the file and is not
  // merged with it. Order and duplicates are kept, a null item is dropped like an empty one, and a
  // single number becomes a list of one text. When only commas and blanks are given, nothing
  // remains and the fallback is used.
  const ListCase cases[] = {
      {{" ,ZRC-, ,,INV-", "[X-]"}, {"ZRC-", "INV-"}},
      {{"  ", "[' A ', '', ~, B, A]"}, {"A", "B", "A"}},
      {{std::nullopt, "[]"}, fallback},
      {{std::nullopt, "' , ,'"}, fallback},
      {{std::nullopt, "X-,Y- , X-"}, {"X-", "Y-", "X-"}},
      {{std::nullopt, "5"}, {"5"}},
      {{",", ""}, fallback},
      {{std::nullopt, ""}, fallback},
  };
  for (const ListCase& c : cases) {
    detail::_reset();
    env_.set("X_LIST", c.row.env);
    use_yaml(yaml_for(c.row));
    EXPECT_EQ(get_list("X_LIST", "s.v", fallback), c.expected) << c.row.yaml;
  }
}

TEST_F(SettingsTest, NotesKeepOrderAcrossThreads) {
  // Added before the threads start, so it must come out first.
  add_note("first");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) add_note("n");
    });
  for (std::thread& thread : threads) thread.join();
  std::vector<std::string> all = notes();
  // One note from above plus four threads with 500 each make 2001; a smaller number would mean
  // that notes added at the same time were lost. The threads all add the same text, so their order
  // among each other is not checked.
  ASSERT_EQ(all.size(), 2001u);
  EXPECT_EQ(all.front(), "first");
}

}  // namespace
}  // namespace agent_config
