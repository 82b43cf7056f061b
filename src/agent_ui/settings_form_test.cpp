/*
 * Exercises the settings form's logic on agent.yaml files in temporary folders, without a window.
 * Loading goes from the file through _read_yaml to settings_view. Saving starts from fields that
 * are either loaded or built by valid_fields, passes them to save_settings, and then compares the
 * file's text or its parsed tree. Data protection, the environment and the agent's loaded settings
 * live outside a single call, so tests that depend on them pin them with scoped objects or
 * explicit resets. Refusals are checked together with the file's content, because a refused save
 * must leave it as it was.
 */
#include "agent_ui/settings_form.h"

#include "agent_config/api_key.h"
#include "agent_config/settings.h"
#include "agent_config/yaml_reader.h"
#include "platform/platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace agent_ui {
namespace {

namespace fs = std::filesystem;
using agent_config::YamlValue;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Stands in for DPAPI: the blob is the key reversed behind a marker, so a
// test can tell a protected key from a plain one and open it again.
platform::DataProtection fake_dpapi(bool fails = false) {
  // With fails set, protect reports an error and returns nullopt, which lets a test reach the
  // fallback to plaintext. Otherwise "qk_new" becomes "blob:wen_kq", in which the key cannot be
  // found by a plain text search.
  platform::DataProtection dp;
  // Captured by value because the lambda is returned inside dp and outlives this function's
  // parameter.
  dp.protect = [fails](const std::string& bytes, const std::string&, std::string* error) {
    if (fails) {
      if (error) *error = "Access is denied.";
      return std::optional<std::string>();
    }
    return std::optional<std::string>("blob:" + std::string(bytes.rbegin(), bytes.rend()));
  };
  dp.unprotect = [](const std::string& blob, std::string*) {
    // Drops the five characters of "blob:" before reversing the rest. The input must come from
    // protect above or have the same shape: substr throws on anything shorter than five
    // characters.
    std::string bytes = blob.substr(5);
    return std::optional<std::string>(std::string(bytes.rbegin(), bytes.rend()));
  };
  return dp;
}

// The smallest input that passes check_settings. The platform stays empty, which stands for the
// sandbox, and the key stays empty, which keeps a stored one. Tests change single fields from
// here, so a refusal can be put down to that change.
SettingsFields valid_fields() {
  SettingsFields f;
  f.company = "Qalvo Oman SPC";
  f.poll = "5";
  f.tally_url = "http://localhost:9000";
  return f;
}

// Returns nullptr when the section or the key is missing. The result points into the document, so
// the document has to outlive it: keep it in a variable if the pointer is used in a later
// statement.
const YamlValue* dig(const YamlValue& document, const std::string& section, const std::string& key) {
  const YamlValue* s = document.find(section);
  return s ? s->find(key) : nullptr;
}

// Keeps the map's own order, so comparing the result checks where a key stands as well as whether
// it is there.
std::vector<std::string> keys_of(const YamlValue& map) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : map.entries) keys.push_back(k.as_text());
  return keys;
}

// ---- loading the form -------------------------------------------------------

TEST(SettingsView, NoFileShowsTheDefaultsWithSendingOffAndNoKey) {
  TempDir dir;
  // The folder is missing as well as the file. Reading gives an empty map, so what follows are
  // settings_view's own defaults.
  SettingsView view = settings_view(_read_yaml(dir / "missing" / "agent.yaml"));
  EXPECT_EQ(view.fields.company, "");
  EXPECT_EQ(view.fields.api_key, "");
  // The prefixes the agent uses without any in the file.
  EXPECT_EQ(view.fields.prefixes, "ZRC-, ZRS-");
  EXPECT_EQ(view.fields.platform, "https://sandbox.qalvo.om");
  EXPECT_EQ(view.fields.poll, "5");
  EXPECT_EQ(view.fields.tally_url, "http://localhost:9000");
  // The agent sends nothing automatically without agent.auto_send, so the
  // box must not claim it does: a save would otherwise switch it on.
  EXPECT_FALSE(view.fields.auto_send);
  // Spelled out instead of using NO_KEY_NOTE, so a change to the constant's wording shows up here.
  EXPECT_EQ(view.note, "No API key stored yet – nothing can be sent until one is entered.");
}

TEST(SettingsView, ShowsTheFileValuesButNeverTheKey) {
  TempDir dir;
  write_file(dir / "agent.yaml",
             "platform:\n  api_key: qk_live_secret\n"
             "tally:\n  company: Al Noor & Sons\n  url: http://10.0.0.5:9000\n"
             "agent:\n  poll_seconds: 12\n  auto_send: true\n  invoice_prefixes: [ZRC-, INV-]\n");
  SettingsView view = settings_view(_read_yaml(dir / "agent.yaml"));
  EXPECT_EQ(view.fields.company, "Al Noor & Sons");
  EXPECT_EQ(view.fields.api_key, "");
  // A sequence in the file is shown joined with a comma and a blank. A save later writes it back
  // as one text without the blank.
  EXPECT_EQ(view.fields.prefixes, "ZRC-, INV-");
  EXPECT_EQ(view.fields.poll, "12");
  EXPECT_EQ(view.fields.tally_url, "http://10.0.0.5:9000");
  EXPECT_TRUE(view.fields.auto_send);
  EXPECT_EQ(view.note, "An API key is stored.");
}

TEST(SettingsView, UnusableFilesAndSectionsShowTheDefaults) {
  TempDir dir;
  for (const std::string content : {
           "tally: [company: x\n",                   // not YAML
           "- tally\n- agent\n",                     // top level a list
           "\xff\xfe not utf-8\n",                   // not UTF-8
           "tally: Qalvo\nagent:\nplatform: [a]\n",  // sections that are no maps
       }) {
    // The first three contents yield an empty map from _read_yaml. The fourth is valid YAML with a
    // map on top, so there settings_view itself has to cope with a text, a null and a list in
    // place of sections.
    write_file(dir / "agent.yaml", content);
    SettingsView view = settings_view(_read_yaml(dir / "agent.yaml"));
    EXPECT_EQ(view.fields.company, "") << content;
    EXPECT_EQ(view.fields.poll, "5") << content;
    EXPECT_EQ(view.fields.tally_url, "http://localhost:9000") << content;
    EXPECT_FALSE(view.fields.auto_send) << content;
    EXPECT_EQ(view.note, NO_KEY_NOTE) << content;
  }
}

TEST(SettingsView, KeyNoteCountsOnlyAKeyTheAgentWouldUse) {
  struct Case {
    std::string platform;
    bool stored;
  };
  // The third row has an empty encrypted key beside a plain one: the empty entry must not hide the
  // usable key. A key of blanks only counts as none.
  for (const Case& c : {
           Case{"  api_key_enc: AQAAANCMnd8=\n", true},
           Case{"  api_key: qk_test_1\n", true},
           Case{"  api_key_enc: ''\n  api_key: qk_test_1\n", true},
           Case{"  api_key: '   '\n", false},
           Case{"  api_key: 12345\n", false},  // a number is not a key
           Case{"  api_key:\n  api_key_enc:\n", false},
       }) {
    // The rows hold only the section's content, indented by two blanks, so that it nests under
    // this heading.
    YamlValue document = agent_config::parse_yaml("platform:\n" + c.platform);
    EXPECT_EQ(settings_view(document).note, c.stored ? KEY_STORED_NOTE : NO_KEY_NOTE) << c.platform;
  }
}

// The form edits the file: values the environment overrides are not its own.
TEST(SettingsView, ShowsTheFileEvenWhereTheEnvironmentOverridesIt) {
  TempDir dir;
  testing_support::ScopedEnv env;
  env.set("TALLY_COMPANY", "From Env");
  env.set("QALVO_AUTOSEND", "yes");
  env.set("QALVO_POLL_SECONDS", "60");
  env.set("QALVO_API_KEY", "qk_env");
  // Only the company is in the file. The interval must therefore come out as the default 5 and not
  // the environment's 60, and the environment's key must not produce the note about a stored one.
  write_file(dir / "agent.yaml", "tally:\n  company: From File\n");
  SettingsView view = settings_view(_read_yaml(dir / "agent.yaml"));
  EXPECT_EQ(view.fields.company, "From File");
  EXPECT_FALSE(view.fields.auto_send);
  EXPECT_EQ(view.fields.poll, "5");
  EXPECT_EQ(view.note, NO_KEY_NOTE);
}

// The box must show what the agent does with the same file: each value is
// read both ways and compared.
TEST(SettingsView, AutoSendBoxFollowsTheAgentsReading) {
  TempDir dir;
  testing_support::ScopedEnv env("QALVO_AUTOSEND", std::nullopt);  // the file alone
  for (const std::string value : {"", "true", "false", "on", "Off", "'off'", "'yes'", "' YES '", "1", "0",
                                  "2", "1.0", "~", "''", "enable", "'true'", "[]"}) {
    std::string content = "agent:\n  poll_seconds: 5\n";
    // An empty row leaves auto_send out altogether, unlike the row '' which writes the key with an
    // empty text. The poll_seconds line keeps agent a map in both cases.
    if (!value.empty()) content += "  auto_send: " + value + "\n";
    write_file(dir / "agent.yaml", content);

    // load leaves its result in state that get_bool reads afterwards. Resetting before each load
    // keeps the previous round's file out of this one, and resetting after the read keeps the last
    // file from reaching other tests.
    agent_config::detail::_reset();
    agent_config::load(dir / "agent.yaml");
    bool agent_sends = agent_config::get_bool(nullptr, "agent.auto_send");
    agent_config::detail::_reset();

    // The expectation is the agent's own answer, not a fixed list of words, so a change to how
    // only one side reads a value fails here.
    EXPECT_EQ(settings_view(_read_yaml(dir / "agent.yaml")).fields.auto_send, agent_sends)
        << "auto_send: " << value;
  }
  EXPECT_FALSE(auto_send_on(nullptr));
}

// ---- checking the input -------------------------------------------------------

TEST(PollSeconds, WholeNumbersOfAnyScriptFromOneUp) {
  struct Case {
    std::string field;
    std::optional<long long> seconds;
  };
  // "060" is decimal 60, not octal 48. The last row has twenty digits and exceeds the largest long
  // long, about 9.2e18: it must be refused, not wrapped or clamped to some other interval.
  for (const Case& c : {
           Case{"5", 5},
           Case{" 7 ", 7},
           Case{"", 5},
           Case{"  ", 5},
           Case{"060", 60},
           Case{"٧", 7},    // Arabic-Indic seven
           Case{"١٢", 12},  // Arabic-Indic twelve
           Case{"۱۵", 15},  // Extended Arabic-Indic fifteen
           Case{"0", std::nullopt},
           Case{"-3", std::nullopt},
           Case{"+3", std::nullopt},
           Case{"5.5", std::nullopt},
           Case{"five", std::nullopt},
           Case{"5 s", std::nullopt},
           Case{"²", std::nullopt},  // a digit, but not a decimal one
           Case{"99999999999999999999", std::nullopt},
       }) {
    EXPECT_EQ(parse_poll_seconds(c.field), c.seconds) << c.field;
  }
}

TEST(CheckSettings, IntervalIsCheckedBeforeTheCompany) {
  SettingsFields f = valid_fields();
  // Establishes that the untouched fields pass, so the refusals below come from the changes made
  // to them.
  EXPECT_EQ(check_settings(f), std::nullopt);

  // White space alone counts as no company.
  f.company = " \t";
  std::optional<SaveRefusal> refusal = check_settings(f);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->kind, BoxKind::warning);
  EXPECT_EQ(refusal->title, "TallyPrime company");
  EXPECT_EQ(refusal->text, "The company name is required, and must match TallyPrime exactly.");

  f.poll = "five";  // both wrong: only the interval is reported
  refusal = check_settings(f);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->kind, BoxKind::warning);
  EXPECT_EQ(refusal->title, "Check TallyPrime every");
  EXPECT_EQ(refusal->text, "Enter a whole number of seconds, for example 5.");
}

TEST(JoinPrefixes, TrimsDropsEmptyPiecesAndJoinsWithoutBlanks) {
  // Splitting gives " ZRC- ", an empty piece and " INV- ". Trimming and dropping the empty one
  // leaves two pieces, joined as "ZRC-,INV-".
  EXPECT_EQ(join_prefixes(" ZRC- ,, INV- "), "ZRC-,INV-");
  EXPECT_EQ(join_prefixes("ZRS-"), "ZRS-");
  EXPECT_EQ(join_prefixes(" , ,"), "");
  EXPECT_EQ(join_prefixes(""), "");
}

// ---- saving -----------------------------------------------------------------

TEST(SaveSettings, NoFileCreatesItsFoldersAndTheThreeSections) {
  TempDir dir;
  fs::path path = dir / "appdata" / "Qalvo" / "TallyAgent" / "agent.yaml";
  // Starts from the defaults as the form does on a first run. The payment fields therefore hold
  // their default values, which is why the file expected below has no invoice section.
  SettingsView view = settings_view(_read_yaml(path));
  view.fields.company = "  شركة النور & أولاده  ";
  view.fields.prefixes = " ZRC- ,, INV- ";
  // Typed as an Arabic-Indic digit but saved as the number 7, since the parsed interval is written
  // and not the typed text. The blank address on the next line is saved as the default one.
  view.fields.poll = "٧";
  view.fields.tally_url = "  ";

  platform::ScopedDataProtection no_facility(nullptr);
  ASSERT_EQ(save_settings(path, view.fields), std::nullopt);
  EXPECT_EQ(read_file(path),
            "platform:\n"
            "  base_url: https://sandbox.qalvo.om\n"
            "tally:\n"
            "  company: شركة النور & أولاده\n"
            "  url: http://localhost:9000\n"
            "agent:\n"
            "  poll_seconds: 7\n"
            "  auto_send: false\n"
            "  invoice_prefixes: ZRC-,INV-\n");
  // The temporary was renamed onto the target, so nothing may be left under its name.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

TEST(SaveSettings, KeepsWhatTheFormDoesNotManageInItsPlace) {
  TempDir dir;
  write_file(dir / "agent.yaml",
             "# hand-written\n"
             "_comment: kept\n"
             "agent:\n"
             "  bind_port: 9200\n"
             "  invoice_prefixes:\n  - ZRC-\n  - ZRS-\n"
             "  max_attempts: 3\n"
             "tally:\n"
             "  url: http://tally:9000\n"
             "  period_from: '20260101'\n"
             "platform:\n"
             "  base_url: ''\n"
             "extra:\n"
             "  a: [1, 2]\n");
  // These fields leave both payment entries empty, and no invoice section is expected for them.
  // The file's comment line is lost in the rewrite and the flow list comes back in block form,
  // because the file is written from the parsed tree and not patched as text. The quotes around
  // the period stay, which keeps it a text.
  SettingsFields f = valid_fields();
  f.poll = "30";
  f.prefixes = "ZRC-, ZRS-";
  f.auto_send = true;
  ASSERT_EQ(save_settings(dir / "agent.yaml", f), std::nullopt);
  // Present keys keep their places, new ones are appended; the empty
  // base_url (the sandbox, to the agent) is written as the sandbox's
  // address; a prefix sequence becomes one text.
  EXPECT_EQ(read_file(dir / "agent.yaml"),
            "_comment: kept\n"
            "agent:\n"
            "  bind_port: 9200\n"
            "  invoice_prefixes: ZRC-,ZRS-\n"
            "  max_attempts: 3\n"
            "  poll_seconds: 30\n"
            "  auto_send: true\n"
            "tally:\n"
            "  url: http://localhost:9000\n"
            "  period_from: '20260101'\n"
            "  company: Qalvo Oman SPC\n"
            "platform:\n"
            "  base_url: https://sandbox.qalvo.om\n"
            "extra:\n"
            "  a:\n"
            "  - 1\n"
            "  - 2\n");
}

TEST(SaveSettings, NullSectionsBecomeMapsInTheirPlace) {
  TempDir dir;
  // A null section and one holding an empty text both count as empty and are filled where they
  // stand. A section with real text in it is refused instead, as AnUnreadableFileIsLeftAsItIs
  // shows. The missing platform section goes to the end.
  write_file(dir / "agent.yaml", "agent:\ntally: ''\nother: 1\n");
  ASSERT_EQ(save_settings(dir / "agent.yaml", valid_fields()), std::nullopt);
  YamlValue saved = agent_config::parse_yaml(read_file(dir / "agent.yaml"));
  EXPECT_EQ(keys_of(saved), (std::vector<std::string>{"agent", "tally", "other", "platform"}));
  EXPECT_EQ(keys_of(*saved.find("agent")),
            (std::vector<std::string>{"poll_seconds", "auto_send", "invoice_prefixes"}));
}

// The mended fault: saving for another reason must not start live sending.
TEST(SaveSettings, AFileWithoutAutoSendStaysOffAfterASave) {
  TempDir dir;
  // Covers a key that is absent and one whose value is not recognised. Both load as an unticked
  // box.
  for (const std::string content : {"agent:\n  poll_seconds: 5\n", "agent:\n  auto_send: maybe\n"}) {
    // The company is added because check_settings would otherwise refuse the save.
    write_file(dir / "agent.yaml", content + "tally:\n  company: Qalvo Oman SPC\n");
    SettingsFields f = settings_view(_read_yaml(dir / "agent.yaml")).fields;
    f.poll = "9";
    ASSERT_EQ(save_settings(dir / "agent.yaml", f), std::nullopt);
    // Held in a variable because dig returns a pointer into it that the checks below still use.
    const YamlValue document = agent_config::parse_yaml(read_file(dir / "agent.yaml"));
    const YamlValue* saved = dig(document, "agent", "auto_send");
    ASSERT_TRUE(saved) << content;
    // The unrecognised text must be replaced by a real boolean, not carried through the save.
    EXPECT_EQ(saved->kind, YamlValue::Kind::Bool) << content;
    EXPECT_FALSE(saved->boolean) << content;
  }
}

TEST(SaveSettings, KeyBlankKeepsTheStoredOneAndTypedReplacesIt) {
  enum Facility { none, works, fails };
  struct Case {
    std::string file;
    std::string typed;
    Facility facility;
    std::vector<std::string> keys;  // of the platform section after saving
    std::string plain;              // api_key after saving, if any
    std::string opened;             // the key inside api_key_enc after saving, if any
  };
  // The first row below expects this stored value to open as qk_old through fake_dpapi, so the
  // text and the fake's format have to change together.
  const std::string enc = "platform:\n  api_key_enc: YmyyFfgjjJ8er1I=\n  base_url: https://api.example\n";
  const std::string plain = "platform:\n  api_key: qk_old\n  base_url: https://api.example\n";
  // The order of the keys tells an update in place from a removal followed by an append. A new
  // protected key over an old protected one keeps its first place; over a plain one, api_key goes
  // and api_key_enc is appended after base_url. Leaving the old entry behind would put two
  // different keys in the file. With no facility, or a failing one, the save still succeeds and
  // stores plaintext.
  for (const Case& c : {
           Case{enc, "", works, {"api_key_enc", "base_url"}, "", "qk_old"},
           Case{plain, "  ", none, {"api_key", "base_url"}, "qk_old", ""},
           Case{enc, " qk_new ", works, {"api_key_enc", "base_url"}, "", "qk_new"},
           Case{plain, "qk_new", works, {"base_url", "api_key_enc"}, "", "qk_new"},
           Case{enc, "qk_new", none, {"base_url", "api_key"}, "qk_new", ""},
           Case{enc, "qk_new", fails, {"base_url", "api_key"}, "qk_new", ""},
           Case{"", "qk_new", works, {"api_key_enc", "base_url"}, "", "qk_new"},
       }) {
    SCOPED_TRACE(c.file + "typed '" + c.typed + "'");
    TempDir dir;
    write_file(dir / "agent.yaml", c.file);
    SettingsFields f = valid_fields();
    f.api_key = c.typed;
    // The same address as in the two fixtures, so that only the key entries can differ after the
    // save.
    f.platform = "https://api.example";

    // An optional, because the branches construct it differently while it has to stay in force
    // until save_settings has run.
    std::optional<platform::ScopedDataProtection> facility;
    if (c.facility == none)
      facility.emplace(nullptr);
    else
      facility.emplace(fake_dpapi(c.facility == fails));
    ASSERT_EQ(save_settings(dir / "agent.yaml", f), std::nullopt);

    std::string text = read_file(dir / "agent.yaml");
    // Copies the section out, since the parsed tree is a temporary that is gone after this
    // statement.
    YamlValue section = *agent_config::parse_yaml(text).find("platform");
    EXPECT_EQ(keys_of(section), c.keys);
    // An empty column means that no such entry is expected. The comparison of the key list has
    // already shown that it is absent.
    if (!c.plain.empty()) {
      EXPECT_EQ(section.find("api_key")->text, c.plain);
    }
    if (!c.opened.empty()) {
      // Installed for this block only, so that the stored value is opened by a working fake.
      platform::ScopedDataProtection opener(fake_dpapi());
      EXPECT_EQ(agent_config::_unprotect(section.find("api_key_enc")->text), c.opened);
      // Searches the whole file and not just the section, so a copy of the key anywhere in it is
      // caught.
      EXPECT_EQ(text.find(c.opened), std::string::npos) << "the key is written in the clear";
    }
  }
}

#ifndef _WIN32  // Windows keeps a user's files to the user by the folder's access list
TEST(SaveSettings, TheFileIsOwnerOnly) {
  TempDir dir;
  // The file starts out readable by everyone, so the test shows that a save does not carry an
  // existing file's looser mode over to the new one.
  write_file(dir / "agent.yaml", "platform:\n  api_key: qk_old\n");
  ::chmod((dir / "agent.yaml").c_str(), 0644);
  // Without a facility the typed key is stored as plaintext, which leaves the file's mode as what
  // keeps it from other users.
  platform::ScopedDataProtection no_facility(nullptr);
  SettingsFields f = valid_fields();
  f.api_key = "qk_new";
  ASSERT_EQ(save_settings(dir / "agent.yaml", f), std::nullopt);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "agent.yaml").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries, leaving only the permissions to
  // compare.
  EXPECT_EQ(info.st_mode & 0777, 0600);
}
#endif

TEST(SaveSettings, WarningsWriteNothing) {
  TempDir dir;
  const std::string before = "tally:\n  company: Old\n";
  write_file(dir / "agent.yaml", before);
  for (const std::string poll : {"0", "-3", "5.5", "five"}) {
    SettingsFields f = valid_fields();
    f.poll = poll;
    std::optional<SaveRefusal> refusal = save_settings(dir / "agent.yaml", f);
    ASSERT_TRUE(refusal) << poll;
    EXPECT_EQ(refusal->title, "Check TallyPrime every");
  }
  SettingsFields f = valid_fields();
  f.company = "";
  ASSERT_TRUE(save_settings(dir / "agent.yaml", f));
  // Compared once after all five refusals, so a write in any of those rounds shows here.
  EXPECT_EQ(read_file(dir / "agent.yaml"), before);
}

// A hand-edited file the form cannot read is never replaced by the form's
// few keys.
TEST(SaveSettings, AnUnreadableFileIsLeftAsItIs) {
  TempDir dir;
  for (const std::string content : {
           "tally:\n  company: Al Noor\n   url: [broken\n",
           "- tally\n- agent\n",
           "tally: Al Noor\n",
           "agent: [5, true]\n",
           "platform:\n  api_key: x\n\xff\n",
       }) {
    write_file(dir / "agent.yaml", content);
    // The fields themselves are valid, so the refusal has to come from the file. The error kind
    // also sets it apart from the warnings about typed input.
    std::optional<SaveRefusal> refusal = save_settings(dir / "agent.yaml", valid_fields());
    ASSERT_TRUE(refusal) << content;
    EXPECT_EQ(refusal->kind, BoxKind::error);
    EXPECT_EQ(refusal->title, "Could not save");
    // rfind with position 0 matches only at the start, which makes this a prefix test. The rest of
    // the message is left open because the cause differs from row to row.
    EXPECT_EQ(refusal->text.rfind(
                  "Settings were not saved.\n\n" + (dir / "agent.yaml").string() + " could not be read", 0),
              0u)
        << refusal->text;
    EXPECT_EQ(read_file(dir / "agent.yaml"), content);
  }
}

TEST(SaveSettings, AFailedWriteLeavesTheFileAndSaysWhy) {
  TempDir dir;
  const std::string before = "tally:\n  company: Old\n";
  write_file(dir / "agent.yaml", before);
  // A folder under the temporary's name makes the write fail before the rename, while the target
  // is still intact. The message is then expected to name that path.
  fs::create_directory(dir / "agent.yaml.tmp");  // the temporary cannot be written
  std::optional<SaveRefusal> refusal = save_settings(dir / "agent.yaml", valid_fields());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->kind, BoxKind::error);
  EXPECT_EQ(refusal->title, "Could not save");
  EXPECT_EQ(refusal->text.rfind("Settings were not saved.\n\n", 0), 0u);
  EXPECT_NE(refusal->text.find("agent.yaml.tmp"), std::string::npos) << refusal->text;
  EXPECT_EQ(read_file(dir / "agent.yaml"), before);

  // Here the failure comes earlier: the target's parent folders cannot be created below a plain
  // file.
  write_file(dir / "blocker", "a file where a folder should be");
  refusal = save_settings(dir / "blocker" / "TallyAgent" / "agent.yaml", valid_fields());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->title, "Could not save");
}

TEST(SaveSettings, WhatWasSavedLoadsBack) {
  TempDir dir;
  SettingsFields f = valid_fields();
  f.company = "Al Noor & Sons";
  f.prefixes = "ZRS-, INV-";
  f.poll = " 15 ";
  f.tally_url = "http://192.168.1.4:9000";
  f.auto_send = true;
  f.api_key = "qk_live_1";
  // Stores the key as plaintext whatever the machine offers, so the note at the end rests on
  // api_key alone.
  platform::ScopedDataProtection no_facility(nullptr);
  ASSERT_EQ(save_settings(dir / "agent.yaml", f), std::nullopt);

  SettingsView view = settings_view(_read_yaml(dir / "agent.yaml"));
  EXPECT_EQ(view.fields.company, "Al Noor & Sons");
  // The prefixes were saved as one text and are shown as stored, without the blank that a sequence
  // in the file would get.
  EXPECT_EQ(view.fields.prefixes, "ZRS-,INV-");
  EXPECT_EQ(view.fields.poll, "15");
  EXPECT_EQ(view.fields.tally_url, "http://192.168.1.4:9000");
  EXPECT_TRUE(view.fields.auto_send);
  EXPECT_EQ(view.fields.api_key, "");
  EXPECT_EQ(view.note, KEY_STORED_NOTE);
}

TEST(SettingsForm, PaymentMeansAndTermsAreWrittenOnlyOnceTheyDifferFromTheDefaults) {
  TempDir dir;
  const fs::path path = dir / "agent.yaml";
  SettingsView view = settings_view(_read_yaml(path));
  EXPECT_EQ(view.fields.payment_means, "credit_transfer");
  EXPECT_EQ(view.fields.payment_terms, "Net 30");
  view.fields.company = "Qalvo Oman SPC";
  ASSERT_EQ(save_settings(path, view.fields), std::nullopt);
  // Saving fields that still equal the defaults must not add the section.
  EXPECT_EQ(_read_yaml(path).find("invoice"), nullptr);

  view.fields.payment_means = " cash ";
  ASSERT_EQ(save_settings(path, view.fields), std::nullopt);
  const YamlValue saved = _read_yaml(path);
  ASSERT_NE(dig(saved, "invoice", "payment_means"), nullptr);
  EXPECT_EQ(dig(saved, "invoice", "payment_means")->as_text(), "cash");
  // The terms still equal their default, yet they are written too: once either value differs, both
  // go into the section.
  EXPECT_EQ(dig(saved, "invoice", "payment_terms")->as_text(), "Net 30");
  EXPECT_EQ(settings_view(saved).fields.payment_means, "cash");

  SettingsFields bad = view.fields;
  // 101 characters are too many. The refusal covers the whole save, so the file read below still
  // has the earlier terms.
  bad.payment_terms = std::string(101, 'x');
  const std::optional<SaveRefusal> refusal = save_settings(path, bad);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->title, "Payment terms");
  EXPECT_EQ(dig(_read_yaml(path), "invoice", "payment_terms")->as_text(), "Net 30");
}

// ---- the platform's address and the company ------------------------------------

TEST(PlatformAddress, TheSandboxOrAnAddressTheKeyCanSafelyGoTo) {
  // Surrounding blanks go first, then both slashes. Were the slashes handled first, the blank
  // after them would hide them.
  EXPECT_EQ(platform_address(" https://api.qalvo.example// "), "https://api.qalvo.example");
  EXPECT_EQ(platform_address("  "), "https://sandbox.qalvo.om");
  EXPECT_TRUE(is_sandbox("https://sandbox.qalvo.om/"));
  EXPECT_FALSE(is_sandbox("https://api.qalvo.example"));
  struct Case {
    const char* address;
    bool taken;
  };
  for (const Case& c : {Case{"https://api.qalvo.example", true}, Case{"HTTPS://Api.Qalvo.Example/", true},
                        Case{"http://127.0.0.1:8080", true}, Case{"http://localhost", true},
                        Case{"http://[::1]:9000", true}, Case{"", true},
                        // The key would cross the network in the clear.
                        Case{"http://api.qalvo.example", false}, Case{"http://localhost.example.com", false},
                        Case{"http://127.0.0.1.example.com", false}, Case{"https://", false},
                        Case{"ftp://api.qalvo.example", false}, Case{"https://api qalvo.example", false},
                        Case{"api.qalvo.example", false}}) {
    EXPECT_EQ(!platform_address_problem(c.address).has_value(), c.taken) << c.address;
  }
  // Checks that the address rule also takes effect through check_settings, with everything else in
  // the form valid.
  SettingsFields f = valid_fields();
  f.platform = "http://api.qalvo.example";
  std::optional<SaveRefusal> refusal = check_settings(f);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->title, "Qalvo platform");
  EXPECT_EQ(
      refusal->text,
      "Enter the platform's address as https://..., as Qalvo gave it to you. The API key goes with every "
      "call, so it is never sent over plain http:// except to this PC.");
}

TEST(PlatformAddress, TheFormShowsAndSavesTheFilesAddress) {
  TempDir dir;
  write_file(dir / "agent.yaml", "platform:\n  base_url: https://api.qalvo.example/\n");
  SettingsFields f = settings_view(_read_yaml(dir / "agent.yaml")).fields;
  // The slash at the end in the file is already dropped on loading, so the form shows the same
  // shape that it saves.
  EXPECT_EQ(f.platform, "https://api.qalvo.example");
  // The file has no company, and without one the save would be refused before the address is
  // written.
  f.company = "Qalvo Oman SPC";
  f.platform = "https://other.qalvo.example//";
  ASSERT_EQ(save_settings(dir / "agent.yaml", f), std::nullopt);
  EXPECT_EQ(dig(agent_config::parse_yaml(read_file(dir / "agent.yaml")), "platform", "base_url")->text,
            "https://other.qalvo.example");
}

TEST(ConfiguredCompany, TheEnvironmentThenTheFileThenTheDefault) {
  TempDir dir;
  // Unsets the variable for this test, so a value on the machine running it cannot hide the file
  // and the default.
  testing_support::ScopedEnv env("TALLY_COMPANY", std::nullopt);
  EXPECT_EQ(configured_company(dir / "agent.yaml"), "Qalvo Oman SPC");
  // The file appears between two calls and the second one sees it, because the path is read again
  // each time and nothing is kept from the first.
  write_file(dir / "agent.yaml", "tally:\n  company: Al Waha Trader's LLC\n");
  EXPECT_EQ(configured_company(dir / "agent.yaml"), "Al Waha Trader's LLC");
  // A variable of blanks counts as not set, so the file's company still holds.
  env.set("TALLY_COMPANY", "  ");
  EXPECT_EQ(configured_company(dir / "agent.yaml"), "Al Waha Trader's LLC");
  env.set("TALLY_COMPANY", "Env Co");
  EXPECT_EQ(configured_company(dir / "agent.yaml"), "Env Co");
}

}  // namespace
}  // namespace agent_ui
