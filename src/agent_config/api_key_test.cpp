/*
 * Checks where the API key is read from and how loading a settings file replaces a plaintext key
 * with a protected one. Most tests install a facility first, real in shape but backed by an
 * in-memory fake or by none at all, then write agent.yaml and load it, because protection runs
 * during the load. They then compare the key, the collected notes, the settings tree and the exact
 * bytes on disk. The tree and the notes outlive a single load, so the fixture resets them around
 * each test, and tests that load several files reset between them.
 */
#include "agent_config/api_key.h"

#include "agent_config/settings.h"
#include "agent_config/yaml_reader.h"
#include "agent_config/yaml_writer.h"
#include "platform/platform.h"
#include "test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace agent_config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Both texts repeat the notes in api_key.cpp word for word, so a change of wording there has to be
// made here too.
const std::string PROTECTED_NOTE = "API key encrypted with DPAPI and plaintext removed from agent.yaml";
const std::string NO_FACILITY_NOTE =
    "DPAPI is not available on this system - the API key stays in plaintext in agent.yaml";

// Builds the whole note around the error, so a test that uses it also pins the advice after the
// bracket.
std::string decrypt_note(const std::string& error) {
  return "stored API key could not be decrypted (" + error +
         "). A DPAPI-protected key only opens for the Windows user that saved it - re-enter the key if this "
         "profile or machine changed.";
}

// Stands in for DPAPI: a blob names the user it belongs to and holds the
// bytes reversed; only that user can open it.
struct FakeDpapi {
  // The name goes into each blob's prefix, so two fakes with different names cannot open each
  // other's blobs.
  std::string user = "clerk";
  bool protect_fails = false;
  std::vector<std::string> descriptions;
  // Atomic because one test reads the key from several threads at once; `descriptions` has no such
  // guard and is filled only by protect calls made on one thread.
  std::atomic<int> unprotect_calls{0};

  // Both callbacks hold `this`, so the fake has to outlive every use of the facility made from it.
  // Tests therefore declare the fake before the scope that installs it, or use the fixture's
  // member.
  platform::DataProtection facility() {
    platform::DataProtection dp;
    dp.protect = [this](const std::string& bytes, const std::string& description, std::string* error) {
      descriptions.push_back(description);
      if (protect_fails) {
        if (error) *error = "Access is denied.";
        return std::optional<std::string>();
      }
      return std::optional<std::string>("DPAPI:" + user + ":" + std::string(bytes.rbegin(), bytes.rend()));
    };
    dp.unprotect = [this](const std::string& blob, std::string* error) {
      ++unprotect_calls;
      std::string prefix = "DPAPI:" + user + ":";
      // A blob shorter than the prefix also compares unequal, so it takes the error path and never
      // reaches the iterator arithmetic below.
      if (blob.compare(0, prefix.size(), prefix) != 0) {
        if (error) *error = "Key not valid for use in specified state.";
        return std::optional<std::string>();
      }
      // Walks back from the end and stops where the prefix begins, which undoes the reversal:
      // "DPAPI:clerk:ba" has 14 bytes, the prefix takes 12, and the last two come out as "ab".
      return std::optional<std::string>(
          std::string(blob.rbegin(), blob.rend() - static_cast<long>(prefix.size())));
    };
    return dp;
  }
};

// Base64 of "DPAPI:clerk:" followed by the reversed key.
const std::string CLERK_QK_LIVE_123 = "RFBBUEk6Y2xlcms6MzIxX2V2aWxfa3E=";         // "qk_live_123"
const std::string CLERK_BLANKS = "RFBBUEk6Y2xlcms6CiBza25hbGItaHRpdy15ZWsgIA==";  // "  key-with-blanks \n"
const std::string CLERK_BAD_UTF8 = "RFBBUEk6Y2xlcms6ef7/aw==";                    // "k\xff\xfey"
// The 12 prefix bytes fill exactly 16 Base64 characters, so the key starts on a fresh group,
// "YmE=". Cutting characters off the end therefore damages only the key's group, which the padding
// tests rely on.
const std::string CLERK_AB = "RFBBUEk6Y2xlcms6YmE=";                              // "ab"

// The permission bits a file that may hold the key is written with. Windows
// has none: a file there takes its owner-only access from the profile folder
// it lies in, so only its existence is checked.
unsigned mode_of(const fs::path& path) {
  EXPECT_TRUE(fs::exists(path)) << path;
#ifdef _WIN32
  return 0600u;
#else
  // The mask keeps the owner, group and other bits, so the result compares directly with 0600.
  return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::all);
#endif
}

class ApiKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::_reset();
    // Unsets the variable: a key set on the machine running the tests would win over every file
    // loaded here.
    env_.set("QALVO_API_KEY", std::nullopt);
  }
  void TearDown() override { detail::_reset(); }

  // Writes agent.yaml and loads it as the settings file; protection runs
  // with whatever facility is installed at the time.
  fs::path load_yaml(const std::string& yaml, const fs::path& file = {}) {
    fs::path path = file.empty() ? dir_ / "agent.yaml" : file;
    write_file(path, yaml);
    // Loading may rewrite the file at once, so after this call the bytes on disk can differ from
    // `yaml`.
    detail::_load_candidates({path});
    EXPECT_EQ(config_path(), path);
    return path;
  }

  void expect_no_note_mentions(const std::string& key) {
    for (const std::string& note : notes()) EXPECT_EQ(note.find(key), std::string::npos) << note;
  }

  ScopedEnv env_;
  TempDir dir_;
  FakeDpapi dpapi_;
};

// ---- where the key comes from ----

TEST_F(ApiKeyTest, EnvironmentWinsWithoutOpeningTheStoredKey) {
  platform::ScopedDataProtection facility(dpapi_.facility());
  load_yaml("platform:\n  api_key_enc: " + CLERK_QK_LIVE_123 + "\n");
  env_.set("QALVO_API_KEY", "  env-key\t");
  EXPECT_EQ(api_key(), "env-key");
  EXPECT_EQ(dpapi_.unprotect_calls, 0);

  // A blank variable trims to nothing and counts as unset, so the lookup goes on to the stored key
  // and opens it for the first time.
  env_.set("QALVO_API_KEY", " \t ");
  EXPECT_EQ(api_key(), "qk_live_123");
  EXPECT_EQ(dpapi_.unprotect_calls, 1);
  EXPECT_THAT(notes(), IsEmpty());
}

TEST_F(ApiKeyTest, StoredKeyIsOpenedAtEachReadAndTrimmed) {
  platform::ScopedDataProtection facility(dpapi_.facility());
  // The blob already counts as a stored key, so loading leaves the plaintext beside it and the
  // lookup passes over it. The blanks are inside the blob, so they are trimmed only after opening.
  load_yaml("platform:\n  api_key: ignored\n  api_key_enc: " + CLERK_BLANKS + "\n");
  EXPECT_EQ(api_key(), "key-with-blanks");
  EXPECT_EQ(api_key(), "key-with-blanks");
  EXPECT_EQ(dpapi_.unprotect_calls, 2);
}

TEST_F(ApiKeyTest, KeysFromTheFileOrNone) {
  // Without a facility the plaintext stays in the tree, so these cases reach the plaintext branch
  // of the lookup instead of opening a blob made during the load.
  platform::ScopedDataProtection no_facility(nullptr);
  // Only text counts as a key: quoted 'yes' is one, bare yes is a boolean and is not. An
  // api_key_enc that is a number, empty or null does not count as stored, so the lookup falls
  // through to "k".
  struct Case {
    const char* yaml;
    const char* key;
  } cases[] = {
      {"platform:\n  api_key: \"  qk_test_9 \"\n", "qk_test_9"},
      {"platform:\n  api_key: 12345\n", ""},  // a number, not a key
      {"platform:\n  api_key: 'yes'\n", "yes"},
      {"platform:\n  api_key: yes\n", ""},
      {"platform:\n  api_key_enc: 12345\n  api_key: k\n", "k"},
      {"platform:\n  api_key_enc: ''\n  api_key: k\n", "k"},
      {"platform:\n  api_key_enc:\n  api_key: k\n", "k"},
      {"platform:\n  base_url: x\n", ""},
      {"platform: qk_live\n", ""},
      {"tally:\n  api_key: k\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    detail::_reset();
    load_yaml(c.yaml);
    EXPECT_EQ(api_key(), c.key) << c.yaml;
  }
}

TEST_F(ApiKeyTest, KeyOfAnotherUserGivesOneNoteAndNoKey) {
  {
    // Loading under the other user's facility leaves a file whose blob carries the prefix
    // "DPAPI:someone-else:", which the clerk's fake refuses. The block ends that facility before
    // the clerk's is installed.
    FakeDpapi other;
    other.user = "someone-else";
    platform::ScopedDataProtection facility(other.facility());
    load_yaml("platform:\n  api_key: qk_other_user\n");
  }
  detail::_reset();
  fs::path path = dir_ / "agent.yaml";
  // Taken after the first load, so it already holds the blob; the last check shows that failed
  // reads leave the file alone.
  std::string rewritten = read_file(path);
  platform::ScopedDataProtection facility(dpapi_.facility());
  detail::_load_candidates({path});
  // The stored plaintext beside a blob that does not open is never used.
  detail::_mutable_tree()
      .find("platform")
      ->entries.emplace_back(YamlValue::make_text("api_key"), YamlValue::make_text("qk_plain"));

  // Four threads read 25 times each, so all 100 reads must come back empty. One note remains
  // because the search for an equal note and the adding happen under one lock.
  std::vector<std::thread> readers;
  std::atomic<int> empty{0};
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      for (int k = 0; k < 25; ++k) empty += api_key().empty();
    });
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(empty, 100);
  EXPECT_THAT(notes(), ElementsAre(decrypt_note("Key not valid for use in specified state.")));
  EXPECT_EQ(read_file(path), rewritten);
}

TEST_F(ApiKeyTest, StoredKeyThatCannotBeOpened) {
  // The first text has 19 data characters, three in the last group and no padding; the second has
  // 17, one past a full group. The third opens but holds bytes that are not UTF-8. "AAAA" decodes
  // to three zero bytes without the prefix, so the facility itself refuses it.
  struct Case {
    std::string enc;
    std::string error;
  } cases[] = {
      {"RFBBUEk6Y2xlcms6YmE", "Incorrect padding"},
      {"RFBBUEk6Y2xlcms6Y",
       "Invalid base64-encoded string: number of data characters (17) cannot be 1 more "
       "than a multiple of 4"},
      {CLERK_BAD_UTF8, "the decrypted key is not valid UTF-8"},
      {"AAAA", "Key not valid for use in specified state."},
  };
  platform::ScopedDataProtection facility(dpapi_.facility());
  for (const Case& c : cases) {
    detail::_reset();
    // The plaintext is there to show that a stored key which fails to open gives no key rather
    // than falling back.
    load_yaml("platform:\n  api_key_enc: '" + c.enc + "'\n  api_key: qk_plain\n");
    EXPECT_EQ(api_key(), "") << c.enc;
    EXPECT_THAT(notes(), ElementsAre(decrypt_note(c.error))) << c.enc;
  }

  // Installed inside the scope of the fake, so it takes over for the rest of the test. The blob is
  // well formed because decoding comes before the check for a facility, and bad Base64 would give
  // a different error.
  platform::ScopedDataProtection no_facility(nullptr);
  detail::_reset();
  load_yaml("platform:\n  api_key_enc: " + CLERK_AB + "\n");
  EXPECT_EQ(api_key(), "");
  EXPECT_THAT(notes(), ElementsAre(decrypt_note("DPAPI is not available on this system")));
}

TEST_F(ApiKeyTest, Base64AroundTheDataIsLenient) {
  platform::ScopedDataProtection facility(dpapi_.facility());
  for (const std::string& text :
       {CLERK_AB, std::string(" RFBB\r\nUEk6 Y2xl*cms6-YmE=\n"), CLERK_AB + "ignored after the padding"})
    EXPECT_EQ(_unprotect(text), "ab") << text;
  // The last group has two characters and only one "=", three of the four places; the "*" is
  // skipped and fills nothing, so the padding is incomplete.
  EXPECT_THROW(_unprotect("RFBBUEk6Y2xlcms6Ym=*"), KeyDecryptError);
}

TEST_F(ApiKeyTest, ProtectGivesWhatUnprotectOpens) {
  platform::ScopedDataProtection facility(dpapi_.facility());
  std::optional<std::string> stored = _protect("  qk_live_123\n");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, CLERK_QK_LIVE_123);
  EXPECT_EQ(_unprotect(*stored), "qk_live_123");
  EXPECT_THAT(dpapi_.descriptions, ElementsAre("Qalvo Tally Agent API key"));

  // Long keys and non-ASCII survive as they are.
  std::string long_key = "مفتاح-" + std::string(300, 'k');
  stored = _protect(long_key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(_unprotect(*stored), long_key);
  EXPECT_TRUE(_dpapi_available());
}

// ---- protection on load ----

TEST_F(ApiKeyTest, PlaintextKeyIsProtectedAndTheFileRewritten) {
  platform::ScopedDataProtection facility(dpapi_.facility());
  fs::path path = dir_ / "agent.yaml";
  write_file(path, "");
  // Starting from 0644 makes the 0600 checked below evidence that the rewrite put its own
  // owner-only file in place.
  fs::permissions(path, fs::perms(0644));
  load_yaml(
      "# written by the installer\n"
      "platform:\n"
      "  base_url: https://sandbox.qalvo.om\n"
      "  api_key: \"  qk_live_123  \"\n"
      "  timeout: 30\n"
      "tally:\n"
      "  company: شركة مسقط للتجارة ش.م.م\n"
      "agent: {auto_send: yes}\n");
  // The rewrite goes through the parsed tree, so the comment is gone, the flow map becomes a block
  // and yes becomes true. The new api_key_enc goes to the end of its map, after timeout, not where
  // api_key stood.
  EXPECT_EQ(read_file(path),
            "platform:\n"
            "  base_url: https://sandbox.qalvo.om\n"
            "  timeout: 30\n"
            "  api_key_enc: " +
                CLERK_QK_LIVE_123 +
                "\n"
                "tally:\n"
                "  company: شركة مسقط للتجارة ش.م.م\n"
                "agent:\n"
                "  auto_send: true\n");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "agent.yaml.tmp"));
  EXPECT_THAT(notes(), ElementsAre(PROTECTED_NOTE));
  EXPECT_THAT(dpapi_.descriptions, ElementsAre("Qalvo Tally Agent API key"));
  EXPECT_EQ(api_key(), "qk_live_123");
}

TEST_F(ApiKeyTest, RewriteKeepsEveryOtherKeyInItsOrder) {
  platform::ScopedDataProtection facility(dpapi_.facility());
  const std::string company = "مؤسسة النور للتجارة والمقاولات - فرع صلالة";
  const std::string key = "qk_" + std::string(220, 'x') + "_مفتاح";
  const std::string rest =
      "tally:\n"
      "  url: http://localhost:9000\n"
      "  company: '" +
      company +
      "'\n"
      "agent:\n"
      "  invoice_prefixes: [ZRC-, 'INV-']\n"
      "  poll_seconds: '5'\n"
      "  max_attempts: 60\n"
      "  ratio: 1.0e+16\n"
      "  empty: ''\n"
      "  nothing: ~\n"
      "_comment:\n"
      "  - keys starting with _ stay\n"
      "zeta: {}\n"
      "alpha: []\n";
  fs::path path = load_yaml("platform:\n  z_first: 1\n  api_key: '" + key + "'\n  a_last: 'no'\n" + rest);
  std::string enc = _dig("platform.api_key_enc")->text;
  // The key is 234 bytes, 3 + 220 + 1 and ten for the five Arabic letters; with the 12-byte prefix
  // that makes 246, or 328 Base64 characters.
  EXPECT_GT(enc.size(), 300u);
  EXPECT_EQ(
      read_file(path),
      write_yaml(parse_yaml("platform:\n  z_first: 1\n  a_last: 'no'\n  api_key_enc: " + enc + "\n" + rest)));

  // A fresh process reads the same settings and opens the key.
  detail::_reset();
  detail::_load_candidates({path});
  // The file now has a stored key and no plaintext, so the second load has nothing to protect and
  // adds no note.
  EXPECT_THAT(notes(), IsEmpty());
  EXPECT_EQ(api_key(), key);
  EXPECT_EQ(_dig("tally.company")->text, company);
  EXPECT_EQ(_dig("platform.api_key"), nullptr);
}

TEST_F(ApiKeyTest, EmptyProtectedFieldIsFilledInItsPlace) {
  platform::ScopedDataProtection facility(dpapi_.facility());
  // Empty text, null and blank text all count as no stored key. The entry exists, though, so its
  // value is replaced where it stands, ahead of base_url, instead of a new entry being added last.
  for (const char* empty : {"''", "", "'  '"}) {
    detail::_reset();
    fs::path path = load_yaml(std::string("platform:\n  api_key_enc: ") + empty +
                              "\n  base_url: https://sandbox.qalvo.om\n  api_key: qk_live_123\n");
    EXPECT_EQ(read_file(path),
              "platform:\n  api_key_enc: " + CLERK_QK_LIVE_123 + "\n  base_url: https://sandbox.qalvo.om\n")
        << empty;
    EXPECT_EQ(api_key(), "qk_live_123");
  }
}

TEST_F(ApiKeyTest, FileWithAStoredKeyIsLeftAlone) {
  platform::ScopedDataProtection facility(dpapi_.facility());
  const std::string original = "platform:\n  api_key: qk_plain   # old\n  api_key_enc: " + CLERK_AB + "\n";
  // A blank key trims to nothing, and protection returns before it looks for a facility, so
  // neither a note nor a rewrite follows.
  const std::string only_plain_blank = "platform:\n  api_key: '   '\n";
  for (const std::string& yaml : {original, only_plain_blank}) {
    detail::_reset();
    fs::path path = load_yaml(yaml);
    EXPECT_EQ(read_file(path), yaml);
    EXPECT_THAT(notes(), IsEmpty());
    EXPECT_THAT(dpapi_.descriptions, IsEmpty());
  }
  detail::_reset();
  load_yaml(original);
  EXPECT_EQ(api_key(), "ab");
}

TEST_F(ApiKeyTest, PlaintextStaysWhenProtectionIsMissingOrFails) {
  const std::string yaml = "platform:\n  api_key: ' qk_live_123 '\n";
  {
    platform::ScopedDataProtection no_facility(nullptr);
    EXPECT_FALSE(_dpapi_available());
    fs::path path = load_yaml(yaml);
    EXPECT_EQ(read_file(path), yaml);
    EXPECT_THAT(notes(), ElementsAre(NO_FACILITY_NOTE));
    EXPECT_EQ(api_key(), "qk_live_123");
  }
  detail::_reset();
  // A failed protect call returns before the map is touched, so the plaintext stays both in the
  // tree and in the file, and no api_key_enc appears.
  dpapi_.protect_fails = true;
  platform::ScopedDataProtection facility(dpapi_.facility());
  fs::path path = load_yaml(yaml);
  EXPECT_EQ(read_file(path), yaml);
  EXPECT_THAT(notes(), ElementsAre("could not DPAPI-encrypt the API key (Access is denied.)"));
  EXPECT_EQ(api_key(), "qk_live_123");
  EXPECT_EQ(_dig("platform.api_key_enc"), nullptr);
  expect_no_note_mentions("qk_live_123");
}

TEST_F(ApiKeyTest, NothingIsSavedWithoutASettingsFile) {
  // Fills the tree directly, without a load, so there is no config path; saving then gives false
  // without a note.
  detail::_mutable_tree() = parse_yaml("platform:\n  api_key: qk_live_123\n");
  EXPECT_FALSE(_save_config());
  EXPECT_THAT(notes(), IsEmpty());
}

TEST_F(ApiKeyTest, RewriteFailureIsANoteAndTheKeyStillWorks) {
  platform::ScopedDataProtection facility(dpapi_.facility());
  fs::create_directories(dir_ / "conf");
  fs::path path = dir_ / "conf" / "agent.yaml";
  {
    // Hides the fake during the load, so the plaintext stays in the tree and the config path is
    // set. Once the block ends the fake is back, and the direct call below can protect the key.
    platform::ScopedDataProtection no_facility(nullptr);
    load_yaml("platform:\n  api_key: qk_live_123\n", path);
  }
  fs::remove_all(dir_ / "conf");
  // A plain file where the parent folder was makes creating the folder fail, so the save stops
  // before it writes anything.
  write_file(dir_ / "conf", "not a folder");
  ASSERT_THAT(notes(), ElementsAre(NO_FACILITY_NOTE));

  _maybe_protect_key();
  std::vector<std::string> all = notes();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1], "could not rewrite " + path.string() + " (Not a directory)");
  EXPECT_EQ(read_file(dir_ / "conf"), "not a folder");
  // The tree is changed before the save and keeps the change when the save fails: the plaintext is
  // gone from memory and reads open the new blob.
  EXPECT_EQ(_dig("platform.api_key"), nullptr);
  EXPECT_EQ(_dig("platform.api_key_enc")->text, CLERK_QK_LIVE_123);
  EXPECT_EQ(api_key(), "qk_live_123");
  expect_no_note_mentions("qk_live_123");
}

TEST_F(ApiKeyTest, FailedRenameLeavesAnOwnerOnlySibling) {
  platform::ScopedDataProtection facility(dpapi_.facility());
  fs::path path = dir_ / "agent.yaml";
  {
    platform::ScopedDataProtection no_facility(nullptr);
    load_yaml("platform:\n  api_key: qk_live_123\n", path);
  }
  // The settings file turned into a folder that a rename cannot replace.
  fs::remove(path);
  // The entry inside matters: a rename cannot put a file over a folder, least of all one with
  // content. The parent folder still exists, so the temporary file is written first and only the
  // last step fails.
  fs::create_directories(path / "inside");
  _maybe_protect_key();
  // Only the start is compared, since the reason in brackets comes from the operating system.
  EXPECT_THAT(notes().back(), ::testing::StartsWith("could not rewrite " + path.string() + " ("));
  fs::path sibling = dir_ / "agent.yaml.tmp";
  EXPECT_EQ(read_file(sibling), "platform:\n  api_key_enc: " + CLERK_QK_LIVE_123 + "\n");
  EXPECT_EQ(mode_of(sibling), 0600u);
}

}  // namespace
}  // namespace agent_config
