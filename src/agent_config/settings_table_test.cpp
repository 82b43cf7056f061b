/*
 * Checks the settings functions end to end: values are put into environment variables or a
 * temporary agent.yaml, and the tests compare both the resolved value and the notes left behind.
 * Settings tree and notes are state of the whole process, so the fixture resets them around each
 * test, and the table-driven tests reset them again for each row. Within a row the order is reset,
 * set the variable, load the file, ask for the setting, then read the notes. The notes matter as
 * much as the values, since a default can equal what the file seemed to say.
 */
#include "agent_config/settings_table.h"

#include "agent_config/settings.h"
#include "platform/platform.h"
#include "test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace agent_config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Starts each test with no settings tree, no notes and none of the listed variables, so that a
// variable set on the developer's machine cannot change a result.
class SettingsTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::_reset();
    // A setting that gets a new variable needs its name in this list. The last three names are the
    // locale variables, which would otherwise influence what "auto" gives as the language.
    for (const char* name :
         {"AGENT_BIND_HOST", "AGENT_BIND_PORT", "QALVO_POLL_SECONDS", "QALVO_AUTOSEND",
          "QALVO_AUTOSEND_PREFIX", "QALVO_MAX_ATTEMPTS", "TALLY_URL", "QALVO_PLATFORM", "TALLY_COMPANY",
          "TALLY_PERIOD_FROM", "TALLY_PERIOD_TO", "QALVO_FULL_READ_MINUTES", "QALVO_PAYMENT_MEANS",
          "QALVO_PAYMENT_TERMS", "QALVO_UI_LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
      env_.set(name, std::nullopt);
  }
  void TearDown() override { detail::_reset(); }

  // The final check shows that the file was accepted; without it a typing error in the YAML would
  // leave an empty tree, and the test would go on to compare defaults. A failed ASSERT leaves only
  // this helper, not the calling test.
  void use_yaml(const std::string& yaml) {
    fs::path file = dir_ / "agent.yaml";
    write_file(file, yaml);
    load(file);
    ASSERT_EQ(config_path(), file);
  }

  ScopedEnv env_;
  TempDir dir_;
};

TEST_F(SettingsTableTest, DefaultsWithoutFileOrEnvironment) {
  EXPECT_EQ(bind_host(), "127.0.0.1");
  EXPECT_EQ(bind_port(), 9123);
  EXPECT_EQ(poll_seconds(), 5);
  EXPECT_FALSE(auto_send());
  EXPECT_THAT(send_prefixes(), ElementsAre("ZRC-", "ZRS-"));
  EXPECT_EQ(max_attempts(), 60);
  EXPECT_EQ(full_read_minutes(), 24 * 60);
  EXPECT_EQ(tally_url(), "http://localhost:9000");
  EXPECT_EQ(platform_url(), "https://sandbox.qalvo.om");
  EXPECT_EQ(company(), "Qalvo Oman SPC");
  EXPECT_EQ(register_period_from(), std::nullopt);
  EXPECT_EQ(register_period_to(), std::nullopt);
  EXPECT_EQ(ui_language_setting(), "auto");
  EXPECT_EQ(ui_language(), "en");
  EXPECT_TRUE(notes().empty());
}

TEST_F(SettingsTableTest, FileValuesAndEnvironmentOverrides) {
  // The file mixes usable values with ones that fall back. Port 0 is a number but fails the range
  // check, 5.0 is not a whole number, and an empty list counts as no list. The -3 and the 0 at the
  // end are whole numbers and come through as they are.
  use_yaml(
      "platform:\n  base_url: https://api.example.om///\n"
      "tally:\n  url: http://tally:9000/\n  company: ' Acme  Trading '\n"
      "agent:\n  bind_host: 0.0.0.0\n  bind_port: 0\n  poll_seconds: 5.0\n  auto_send: on\n"
      "  invoice_prefixes: []\n  max_attempts: -3\n  full_read_minutes: 0\n");
  EXPECT_EQ(bind_host(), "0.0.0.0");
  EXPECT_EQ(bind_port(), 9123);
  // The default 5 looks like the 5.0 of the file; only the note further down shows that the
  // default was used.
  EXPECT_EQ(poll_seconds(), 5);
  EXPECT_TRUE(auto_send());
  EXPECT_THAT(send_prefixes(), ElementsAre("ZRC-", "ZRS-"));
  EXPECT_EQ(max_attempts(), -3);
  EXPECT_EQ(full_read_minutes(), 0);
  EXPECT_EQ(tally_url(), "http://tally:9000");
  EXPECT_EQ(platform_url(), "https://api.example.om");
  EXPECT_EQ(company(), " Acme  Trading ");
  // The notes stand in the order of the calls above, the port before the poll interval.
  EXPECT_THAT(notes(), ElementsAre("agent.bind_port: 0 is not a port (1-65535) - using 9123",
                                   "agent.poll_seconds: 5.0 is not a number - using 5"));

  env_.set("QALVO_PLATFORM", "https://env.example.om/ ");  // trailing blank kept, so the slash stays
  env_.set("TALLY_URL", "http://localhost:9000//");
  // A blank variable does not hide the file, so the company name from the file is expected again,
  // with its blanks.
  env_.set("TALLY_COMPANY", "   ");
  env_.set("AGENT_BIND_PORT", "abc");
  // "y" is not one of the accepted words, yet it is not blank, so it overrides the file's "on" and
  // gives false.
  env_.set("QALVO_AUTOSEND", "y");
  env_.set("QALVO_AUTOSEND_PREFIX", " ,ZRC-, ,,INV-");
  env_.set("QALVO_FULL_READ_MINUTES", "3");
  EXPECT_EQ(platform_url(), "https://env.example.om/ ");
  EXPECT_EQ(tally_url(), "http://localhost:9000");
  EXPECT_EQ(company(), " Acme  Trading ");
  EXPECT_EQ(bind_port(), 9123);
  EXPECT_FALSE(auto_send());
  EXPECT_THAT(send_prefixes(), ElementsAre("ZRC-", "INV-"));
  EXPECT_EQ(full_read_minutes(), 3);
  // The two notes of the first half are still held, so only the last one is compared. The port is
  // the one value in this half that adds a note.
  EXPECT_EQ(notes().back(), "agent.bind_port: 'abc' is not a number - using 9123");
}

TEST_F(SettingsTableTest, PortOutsideOneTo65535IsNotedAndTheDefaultUsed) {
  const std::pair<const char*, long long> cases[] = {{"1", 1},        {"65535", 65535}, {"70000", 9123},
                                                     {"65536", 9123}, {"0", 9123},      {"-1", 9123}};
  // An expected 9123 also marks the row as refused, so 9123 itself cannot serve as an accepted
  // input here. Cut to 16 bits, 70000 would have become port 4464 and 65536 port 0.
  for (const auto& [text, expected] : cases) {
    detail::_reset();
    env_.set("AGENT_BIND_PORT", text);
    EXPECT_EQ(bind_port(), expected) << text;
    if (expected == 9123)
      EXPECT_THAT(notes(), ElementsAre(std::string("agent.bind_port: ") + text +
                                       " is not a port (1-65535) - using 9123"));
    else
      EXPECT_TRUE(notes().empty()) << text;
  }
}

TEST_F(SettingsTableTest, BlankTextsFallBackToDefaults) {
  // The bind host is a YAML escape for a tab, so it is blank once read. The quoted 'off' is text,
  // not a YAML boolean, and is false because it is none of the accepted words.
  use_yaml("tally:\n  company: '   '\n  url: ''\nagent:\n  bind_host: \"\\t\"\n  auto_send: 'off'\n");
  EXPECT_EQ(company(), "Qalvo Oman SPC");
  EXPECT_EQ(tally_url(), "http://localhost:9000");
  EXPECT_EQ(bind_host(), "127.0.0.1");
  EXPECT_FALSE(auto_send());
  env_.set("QALVO_AUTOSEND", "Yes");
  EXPECT_TRUE(auto_send());
}

// One row of the register period test. The yaml text is pasted in unchanged, so its quotes decide
// whether the value is read as text or as a number.
struct PeriodCase {
  std::optional<std::string> env;
  std::string yaml;  // value of tally.period_from, empty for none
  std::optional<std::string> expected;
  std::string shown;  // the value as the note shows it; "" for no note
};

TEST_F(SettingsTableTest, PaymentMeansAndTermsArePlainOneLineTexts) {
  use_yaml("agent: {}\n");
  EXPECT_EQ(payment_means(), "credit_transfer");
  EXPECT_EQ(payment_terms(), "Net 30");
  EXPECT_TRUE(notes().empty());

  detail::_reset();
  // The blanks around "cash" are trimmed and leave no note.
  use_yaml("invoice:\n  payment_means: ' cash '\n  payment_terms: Due on receipt\n");
  EXPECT_EQ(payment_means(), "cash");
  EXPECT_EQ(payment_terms(), "Due on receipt");
  env_.set("QALVO_PAYMENT_TERMS", "Net 15");
  EXPECT_EQ(payment_terms(), "Net 15");
  EXPECT_TRUE(notes().empty());

  // A line break or an overlong text would go onto every invoice as it is.
  detail::_reset();
  // The variable still holds "Net 15" from above and would win over the file, so it has to go
  // before the overlong text can be seen.
  env_.set("QALVO_PAYMENT_TERMS", std::nullopt);
  // YAML turns the escape between double quotes into a real line break. The other text has 101
  // characters, one more than the limit.
  use_yaml("invoice:\n  payment_means: \"credit\\ntransfer\"\n  payment_terms: '" + std::string(101, 'x') +
           "'\n");
  EXPECT_EQ(payment_means(), "credit_transfer");
  EXPECT_EQ(payment_terms(), "Net 30");
  // The line break is shown as an escape, which keeps the note itself on one line.
  EXPECT_THAT(notes(),
              ElementsAre("invoice.payment_means: 'credit\\ntransfer' holds a line break or a control "
                          "character - using 'credit_transfer'",
                          "invoice.payment_terms: '" + std::string(101, 'x') +
                              "' is longer than 100 characters - using 'Net 30'"));
}

TEST_F(SettingsTableTest, RegisterPeriodMustBeACalendarDate) {
  // The refused rows each break one rule: 29 February in 2026 and in 1900, 31 April, month 13, day
  // 0, year 0, then wrong lengths and a sign. In the shown column a number stands without quotes,
  // as with the nine digits of 202601011, while text has them.
  const PeriodCase cases[] = {
      {std::nullopt, "", std::nullopt, ""},
      {std::nullopt, "'20260115'", "20260115", ""},
      {std::nullopt, "20260115", "20260115", ""},  // a YAML number
      {" 20280229 ", "", "20280229", ""},
      {std::nullopt, "'20000229'", "20000229", ""},
      {std::nullopt, "'20261231'", "20261231", ""},
      {"20260229", "", std::nullopt, "'20260229'"},
      {std::nullopt, "'19000229'", std::nullopt, "'19000229'"},
      {std::nullopt, "'20260431'", std::nullopt, "'20260431'"},
      {std::nullopt, "'20261301'", std::nullopt, "'20261301'"},
      {std::nullopt, "'20260100'", std::nullopt, "'20260100'"},
      {std::nullopt, "'00000101'", std::nullopt, "'00000101'"},
      {std::nullopt, "2026-01-01", std::nullopt, "'2026-01-01'"},
      {std::nullopt, "202601011", std::nullopt, "202601011"},
      {"+2026011", "", std::nullopt, "'+2026011'"},
  };
  for (const PeriodCase& c : cases) {
    // Notes pile up until a reset, and the check below expects exactly one or none for the row.
    detail::_reset();
    env_.set("TALLY_PERIOD_FROM", c.env);
    use_yaml(c.yaml.empty() ? "tally: {}\n" : "tally:\n  period_from: " + c.yaml + "\n");
    EXPECT_EQ(register_period_from(), c.expected) << c.yaml << c.env.value_or("");
    if (c.shown.empty())
      EXPECT_TRUE(notes().empty()) << c.yaml;
    else
      EXPECT_THAT(notes(), ElementsAre("tally.period_from: " + c.shown +
                                       " is not a date (YYYYMMDD) - using the default period"));
  }
  env_.set("TALLY_PERIOD_TO", "20261231");
  EXPECT_EQ(register_period_to(), "20261231");
}

struct LanguageCase {
  std::optional<std::string> env;
  std::string yaml;                   // value of ui.language, empty for none
  std::optional<std::string> system;  // LANG
  std::string setting, language;
  std::string shown;  // the value as the note shows it; "" for no note
};

// Besides the three known settings, the rows cover trimming, upper case and unknown words. An
// unknown word counts as "auto", so "arabic" gives "ar" only because the system language is
// Arabic.
TEST_F(SettingsTableTest, UiLanguageIsAutoEnOrArAndAutoFollowsTheSystem) {
  const LanguageCase cases[] = {
      {std::nullopt, "", "ar_OM.UTF-8", "auto", "ar", ""},
      {std::nullopt, "", "en_GB.UTF-8", "auto", "en", ""},
      {std::nullopt, "auto", "fr_FR.UTF-8", "auto", "en", ""},  // no French: English
      {std::nullopt, "ar", "en_GB.UTF-8", "ar", "ar", ""},
      {std::nullopt, "' AR '", std::nullopt, "ar", "ar", ""},
      {std::nullopt, "en", "ar_OM.UTF-8", "en", "en", ""},
      {"en", "ar", "ar_OM.UTF-8", "en", "en", ""},  // the variable wins
      {std::nullopt, "arabic", "ar_OM.UTF-8", "auto", "ar", "'arabic'"},
      {std::nullopt, "fr", "en_GB.UTF-8", "auto", "en", "'fr'"},
  };
  for (const LanguageCase& c : cases) {
    detail::_reset();
    env_.set("QALVO_UI_LANGUAGE", c.env);
    env_.set("LANG", c.system);
    use_yaml(c.yaml.empty() ? "ui: {}\n" : "ui:\n  language: " + c.yaml + "\n");
    EXPECT_EQ(ui_language_setting(), c.setting) << c.yaml;
    // A copy, because on Windows the expected language for "auto" is taken from the system and not
    // from the row.
    std::string language = c.language;
#ifdef _WIN32
    // Windows says its display language itself: LANG is not asked.
    if (c.setting == "auto" && !c.env) language = platform::user_interface_language() == "ar" ? "ar" : "en";
#endif
    EXPECT_EQ(ui_language(), language) << c.yaml;
    // A bad value is noted twice by now, since ui_language asks ui_language_setting again. That is
    // why the check looks for the note among others instead of expecting exactly one.
    if (c.shown.empty())
      EXPECT_TRUE(notes().empty()) << c.yaml;
    else
      EXPECT_THAT(notes(), ::testing::Contains("ui.language: " + c.shown +
                                               " is not one of auto, en, ar - using auto"));
  }
}

}  // namespace
}  // namespace agent_config
