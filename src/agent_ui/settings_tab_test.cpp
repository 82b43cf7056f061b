/*
 * Drives the settings form on real files in a temporary directory, with simulated TallyPrime and
 * platform servers and the message boxes caught by a BoxRecorder. The SettingsTab tests build the
 * form from YAML text, act on its widgets, then compare what is shown, which boxes came up and
 * what the file holds; one test goes through the whole StatusWindow, and the RestartOffer tests
 * pass in steps that only note their names. Answers from background calls arrive through the event
 * loop, so tests wait for them with QTest::qWaitFor, mostly on the form's own counters.
 */
#include "agent_ui/settings_tab.h"

#include "agent_config/settings.h"
#include "agent_config/yaml_reader.h"
#include "agent_ui/settings_form.h"
#include "agent_ui/ui_seams.h"
#include "agent_ui/ui_test_support.h"
#include "platform/platform.h"
#include "platform_sim/platform_sim.h"
#include "tally_sim/tally_sim.h"
#include "test_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace agent_ui {
namespace {

using agent_config::YamlValue;
using ::testing_support::read_file;
using ::testing_support::TempDir;
using ::testing_support::write_file;

using testing_support::Box;
using testing_support::BoxRecorder;

// Gives each test its own directory, tab and recorder; build() must be called before `form` is
// used.
struct SettingsTab : ::testing::Test {
  QApplication& app = testing_support::test_application();  // before any widget

  void build(const std::string& content) {
    // With empty content no file is written, and the form is built on a path that does not exist
    // yet.
    if (!content.empty()) write_file(path(), content);
    form = build_settings_form(&tab, path(), [this](const QString& what) { offers.push_back(what); });
  }
  std::filesystem::path path() const { return dir / "agent.yaml"; }

  // The order of these members matters. They are destroyed from the last to the first, so `form`
  // goes before `tab` and `dir`, and its destructor waits for calls still out while both exist.
  TempDir dir;
  QWidget tab;
  std::unique_ptr<SettingsForm> form;
  std::vector<QString> offers;
  BoxRecorder recorder;
  // Without a protection facility the saved key stays readable in the file, which the comparison
  // of whole files below relies on.
  platform::ScopedDataProtection no_facility{nullptr};
};

TEST_F(SettingsTab, LoadsWithoutTheKeyAndSavesWhatWasTyped) {
  // bind_port has no field in the form; it is here to show that a save keeps settings the form
  // does not know.
  const std::string before =
      "platform:\n  api_key: qk_old\ntally:\n  company: "
      "Old Co\nagent:\n  bind_port: 9200\n";
  build(before);
  EXPECT_EQ(form->company->text(), "Old Co");
  EXPECT_EQ(form->api_key->text(), "");
  EXPECT_EQ(form->api_key->echoMode(), QLineEdit::Password);
  // The file names neither an interval nor an address, so these are the defaults.
  EXPECT_EQ(form->poll->text(), "5");
  EXPECT_EQ(form->tally_url->text(), "http://localhost:9000");
  EXPECT_FALSE(form->auto_send->isChecked());
  EXPECT_EQ(form->note->text(), KEY_STORED_NOTE);

  // Untidy input on purpose: spaces around the values, an empty item between two commas and an
  // Arabic-Indic seven. The file gets the trimmed name, "ZRC-,INV-" and 7.
  form->company->setText(QString::fromUtf8("  شركة النور & أولاده "));
  form->api_key->setText(" qk_new ");
  form->prefixes->setText(" ZRC- ,, INV- ");
  form->poll->setText(QString::fromUtf8("٧"));
  form->auto_send->setChecked(true);
  form->save_btn->click();

  // click() runs the whole save before it returns, so the result can be checked without waiting.
  EXPECT_TRUE(recorder.boxes.empty());
  ASSERT_EQ(offers, std::vector<QString>{"Settings saved."});
  // The whole text is compared, so places count too: keys already there stay where they were, and
  // new ones follow in their section. The payment fields and the language, left alone here, are
  // not written.
  EXPECT_EQ(read_file(path()),
            "platform:\n  api_key: qk_new\n  base_url: https://sandbox.qalvo.om\n"
            "tally:\n  company: شركة النور & أولاده\n  url: http://localhost:9000\n"
            "agent:\n  bind_port: 9200\n  poll_seconds: 7\n  auto_send: true\n  "
            "invoice_prefixes: ZRC-,INV-\n");
  // Reloaded from the file: the key field empties, the rest shows what was
  // saved.
  EXPECT_EQ(form->api_key->text(), "");
  EXPECT_EQ(form->poll->text(), "7");
  EXPECT_EQ(form->prefixes->text(), "ZRC-,INV-");
  EXPECT_EQ(form->company->text(), QString::fromUtf8("شركة النور & أولاده"));
}

TEST_F(SettingsTab, EnterInAnyFieldSaves) {
  build("tally:\n  company: Old Co\n");
  for (QLineEdit* entry : {form->company, form->api_key, form->prefixes, form->poll, form->tally_url}) {
    offers.clear();
    form->company->setText("New Co");
    QTest::keyClick(entry, Qt::Key_Return);
    // Enter only queues the save on a timer, so the event loop has to turn before an offer
    // appears.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !offers.empty(); }, 5000));
    // Gives a second save time to show itself. One Enter in the company box is reported twice, and
    // without the save_pending flag `offers` would hold two entries.
    QTest::qWait(50);
    EXPECT_EQ(offers, std::vector<QString>{"Settings saved."}) << entry->objectName().toStdString();
  }
  EXPECT_THAT(read_file(path()), testing::HasSubstr("company: New Co"));
}

TEST_F(SettingsTab, ARefusedSaveKeepsWhatWasTypedAndTheFile) {
  const std::string before = "tally:\n  company: Old Co\n";
  build(before);
  form->company->setText("");
  // This is the value that gets refused, as the interval must be a whole number of seconds.
  form->poll->setText("5.5");
  // A good value typed beside the bad one must neither vanish from the form nor reach the file:
  // the save is refused as a whole.
  form->api_key->setText("qk_typed");
  form->save_btn->click();

  ASSERT_EQ(recorder.boxes.size(), 1u);
  EXPECT_EQ(recorder.boxes[0].kind, BoxKind::warning);
  EXPECT_EQ(recorder.boxes[0].title, "Check TallyPrime every");
  EXPECT_EQ(recorder.boxes[0].text, "Enter a whole number of seconds, for example 5.");
  EXPECT_EQ(recorder.boxes[0].parent, tab.window());
  EXPECT_EQ(form->poll->text(), "5.5");
  EXPECT_EQ(form->api_key->text(), "qk_typed");
  EXPECT_TRUE(offers.empty());
  EXPECT_EQ(read_file(path()), before);
}

TEST_F(SettingsTab, AFileThatCannotBeReadIsNotReplaced) {
  // The indented key below a plain value and the bracket left open make this invalid YAML.
  const std::string before = "tally:\n  company: Old Co\n   url: [broken\n";
  build(before);
  EXPECT_EQ(form->company->text(), "");  // shown as defaults
  // The form now holds a usable name, and the save must still be refused: writing would replace
  // the clerk's own text, which could not be read and so not carried over.
  form->company->setText("New Co");
  form->save_btn->click();

  ASSERT_EQ(recorder.boxes.size(), 1u);
  EXPECT_EQ(recorder.boxes[0].kind, BoxKind::error);
  EXPECT_EQ(recorder.boxes[0].title, "Could not save");
  // Only the opening words are fixed here; the text after the blank line is left open.
  EXPECT_THAT(recorder.boxes[0].text, testing::StartsWith("Settings were not saved.\n\n"));
  EXPECT_EQ(form->company->text(), "New Co");
  EXPECT_EQ(read_file(path()), before);
}

TEST_F(SettingsTab, ReloadDiscardsEditsAndFollowsTheFile) {
  build("tally:\n  company: Old Co\n");
  form->company->setText("Edited");
  form->api_key->setText("qk_typed");
  // The file changes while the form holds edits. Reload must let the file win, whereas
  // refresh_settings leaves an edited form alone.
  write_file(path(), "tally:\n  company: Changed By Hand\nagent:\n  auto_send: yes\n");
  form->reload_btn->click();
  EXPECT_EQ(form->company->text(), "Changed By Hand");
  EXPECT_EQ(form->api_key->text(), "");
  // The file's plain "yes" is read as true.
  EXPECT_TRUE(form->auto_send->isChecked());
  EXPECT_EQ(form->note->text(), NO_KEY_NOTE);
}

// Which platform invoices go to: the sandbox, or an address typed for the
// live platform; the help says which one the saved file uses.
TEST_F(SettingsTab, PlatformChoiceShowsWhatIsInUseAndSavesItsAddress) {
  ::testing_support::ScopedEnv env("QALVO_PLATFORM", std::nullopt);
  // A file with no platform section counts as the sandbox.
  build("tally:\n  company: Old Co\n");
  EXPECT_EQ(form->platform_choice->currentData().toString(), SANDBOX_CHOICE);
  EXPECT_FALSE(form->platform_custom->isEnabled());
  EXPECT_EQ(form->platform_help->text(),
            "In use now: the sandbox. Invoices sent there are tests, not real invoices.");

  // A plain http address elsewhere would carry the key in the clear.
  form->platform_choice->setCurrentIndex(form->platform_choice->findData(QString(CUSTOM_CHOICE)));
  // Setting the index from code also emits currentIndexChanged, so the handler has already enabled
  // the entry.
  EXPECT_TRUE(form->platform_custom->isEnabled());
  form->platform_custom->setText("http://api.qalvo.example");
  form->save_btn->click();
  ASSERT_EQ(recorder.boxes.size(), 1u);
  EXPECT_EQ(recorder.boxes[0].title, "Qalvo platform");
  // The refused address left the file as it was, without even an empty platform section.
  EXPECT_EQ(read_file(path()), "tally:\n  company: Old Co\n");

  form->platform_custom->setText(" https://api.qalvo.example/ ");
  form->save_btn->click();
  EXPECT_THAT(read_file(path()), testing::HasSubstr("  base_url: https://api.qalvo.example\n"));
  EXPECT_EQ(form->platform_choice->currentData().toString(), CUSTOM_CHOICE);
  EXPECT_EQ(form->platform_custom->text(), "https://api.qalvo.example");
  EXPECT_EQ(form->platform_help->text(),
            "In use now: https://api.qalvo.example. For the live platform use the address Qalvo gave you.");

  // Back to the sandbox; an override on this PC is said.
  env.set("QALVO_PLATFORM", "https://elsewhere.example");
  // The help is put together during a load, so the override set above shows only once the save has
  // reloaded the form.
  form->platform_choice->setCurrentIndex(form->platform_choice->findData(QString(SANDBOX_CHOICE)));
  form->save_btn->click();
  EXPECT_THAT(read_file(path()), testing::HasSubstr("  base_url: https://sandbox.qalvo.om\n"));
  EXPECT_EQ(
      form->platform_help->text(),
      "In use now: the sandbox. Invoices sent there are tests, not real invoices.\nQALVO_PLATFORM is set "
      "on this PC, so the connector uses https://elsewhere.example instead.");
}

// A new key is tried at once on the platform it was saved for, off the
// window's thread, with one cheap authenticated call.
TEST_F(SettingsTab, ASavedKeyIsCheckedWithThePlatformAndTheAnswerShown) {
  platform_sim::PlatformSim platform;
  platform.set_api_keys({"qk_good"});
  platform.start();
  // The file names the simulator as its platform, so the key checks of this test go there.
  build("platform:\n  base_url: " + platform.url() + "\ntally:\n  company: Old Co\n");
  // The tab itself is never shown, so isVisible() would be false in any case. isVisibleTo tells
  // whether the label would appear if the tab did.
  EXPECT_FALSE(form->key_check->isVisibleTo(&tab)) << "nothing to say before a key is saved";
  struct Case {
    std::string key;
    std::string said;
  };
  // The good key comes first, so the second case also shows that a refusal replaces an earlier
  // acceptance.
  for (const Case& c : {
           Case{"qk_good", "\u2713 The platform accepted the API key."},
           Case{"qk_bad",
                "\u2717 The API key was refused by the platform (HTTP 401). Check it, enter it again "
                "and save."},
       }) {
    // The count before the click; the check is over once it has gone up. Waiting for text in the
    // label would not do, as it may still hold the answer to the case before.
    const int done = form->key_checks_done;
    form->api_key->setText(QString::fromStdString(c.key));
    form->save_btn->click();
    EXPECT_TRUE(form->key_check->isVisibleTo(&tab));
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->key_checks_done > done; }, 15000));
    EXPECT_EQ(form->key_check->text().toStdString(), c.said);
    // The simulator keeps the requests of the earlier case as well, so the last one is the one to
    // look at.
    const auto asked = platform.requests_to("/transactions");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().method, "GET");
    // A read limited to one entry is enough to try the key, and it creates nothing on the
    // platform.
    EXPECT_EQ(asked.back().target, "/peppol-api/api/v1/transactions?limit=1");
    EXPECT_EQ(asked.back().header("X-API-Key"), c.key);
  }
  // No platform at that address: saved, but not checked; the key is never
  // part of what is shown.
  platform.stop();
  // Taken afresh, as both cases above have raised the count. The wait below is longer, to leave
  // the connection time to fail.
  const int done = form->key_checks_done;
  form->api_key->setText("qk_secret_typed");
  form->save_btn->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->key_checks_done > done; }, 30000));
  EXPECT_THAT(form->key_check->text().toStdString(),
              testing::StartsWith("The API key was saved but could not be checked: "));
  EXPECT_THAT(form->key_check->text().toStdString(), testing::Not(testing::HasSubstr("qk_secret_typed")));
  // A save that changes no key asks nothing.
  const std::size_t calls = platform.requests_to("/transactions").size();
  form->save_btn->click();
  EXPECT_EQ(platform.requests_to("/transactions").size(), calls);
}

// The company is picked from those open in TallyPrime at the form's
// address; without TallyPrime it stays a text field and says why.
TEST_F(SettingsTab, CompanyOffersTheCompaniesOpenInTallyPrime) {
  // The two companies expected below come from this sample data set.
  tally_sim::TallySim tally(tally_sim::sample_dataset());
  tally.start();
  // The address ends in a slash on purpose. _list_companies strips it, and the message for an
  // unreachable TallyPrime further down names the address without it.
  build("tally:\n  company: Old Co\n  url: " + tally.url() + "/\n");
  // Equal counters mean that no look-up is still out, so the latest answer is the one on show.
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->company_lists_done == form->company_list_asked; }, 15000));
  ASSERT_EQ(form->company_box->count(), 2);
  EXPECT_EQ(form->company_box->itemText(0), "Qalvo Oman SPC");
  EXPECT_EQ(form->company_box->itemText(1), "Al Waha Trader's LLC");
  EXPECT_EQ(form->company->text(), "Old Co") << "the list never changes what the file says";
  EXPECT_EQ(form->company_help->text(),
            QString::fromUtf8("Pick one of the 2 companies open in TallyPrime, or type the name.\nExactly as "
                              "TallyPrime shows it, including any \u201c&\u201d."));
  // Picking an item writes its name into the box's entry, and that entry is where collect reads
  // the company.
  form->company_box->setCurrentIndex(1);
  form->save_btn->click();
  // An apostrophe inside a plain YAML value needs no quotes, so the name stands in the file just
  // as TallyPrime has it.
  EXPECT_THAT(read_file(path()), testing::HasSubstr("company: Al Waha Trader's LLC\n"));

  const std::string gone = tally.url();
  tally.stop();
  form->reload_btn->click();
  // Every list asked for has come back, the save's own among them.
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->company_lists_done == form->company_list_asked; }, 15000));
  // A failed look-up also clears the names listed earlier, so a company from the old list cannot
  // be picked by mistake.
  EXPECT_EQ(form->company_box->count(), 0);
  EXPECT_THAT(form->company_help->text().toStdString(),
              testing::StartsWith("TallyPrime could not be reached at " + gone +
                                  ", so its open companies cannot be listed. Type the name."));
  // Saving does not depend on reaching TallyPrime; a typed name is written without being checked
  // against a list.
  form->company->setText("Typed Co");
  form->save_btn->click();
  EXPECT_THAT(read_file(path()), testing::HasSubstr("company: Typed Co\n"));
}

// The tab inside the real window, with no agent and no settings file: the
// first save creates the per-user file and only says when it takes effect.
TEST(SettingsInTheWindow, FirstSaveCreatesTheUserFileAndOffersNoRestartWhileStopped) {
  QApplication& app = testing_support::test_application();
  (void)app;
  TempDir dir;
  ::testing_support::ScopedEnv env;
  // Points the per-user folder at the temporary directory, so the file this test creates does not
  // land in the real profile.
  env.set("APPDATA", dir.path().string());
  env.set("QALVO_AGENT_CONFIG", std::nullopt);
  // A port found free just now, so that no agent answers there and the window sees it as stopped.
  env.set("AGENT_BIND_PORT", std::to_string(::testing_support::free_port()));
  agent_config::detail::_reset();  // no settings file accepted
  platform::ScopedDataProtection no_facility(nullptr);
  BoxRecorder recorder;

  StatusWindow window;
  // _running tells nothing until a refresh has come back, and one still pending could change it
  // during the test.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return window._refreshes_done() >= 1 && !window._refresh_pending(); }, 15000));
  ASSERT_FALSE(window._running);
  SettingsForm& form = *window.settings_form;
  EXPECT_EQ(form.note->text(), NO_KEY_NOTE);
  form.company->setText("Qalvo Oman SPC");
  form.save_btn->click();

  // A single box: the save itself says nothing, and the restart offer does the speaking.
  ASSERT_EQ(recorder.boxes.size(), 1u);
  EXPECT_EQ(recorder.boxes[0].kind, BoxKind::information);
  EXPECT_EQ(recorder.boxes[0].title, "Saved");
  EXPECT_EQ(recorder.boxes[0].text,
            "Settings saved.\n\nThey will be used the next time the connector starts.");
  EXPECT_EQ(recorder.boxes[0].parent, static_cast<QWidget*>(window.window()));
  // Parsed rather than compared as text, since only the company matters here. That the file is
  // found at this path shows the folders were created too.
  YamlValue saved = agent_config::parse_yaml(read_file(dir / "Qalvo" / "TallyAgent" / "agent.yaml"));
  EXPECT_EQ(saved.find("tally")->find("company")->text, "Qalvo Oman SPC");
}

// ---- the restart offer
// ---------------------------------------------------------

struct RestartOffer : ::testing::Test {
  QApplication& app = testing_support::test_application();  // before any widget

  // Each step only notes its name, so no real agent is stopped or started.
  RestartSteps steps() {
    RestartSteps s;
    s.shutdown = [this] { record("shutdown"); };
    s.start = [this] { record("start"); };
    s.refresh = [this] { record("refresh"); };
    // With no delay the test runs fast, and the order can only come from each step starting the
    // next.
    s.delay_ms = 0;
    return s;
  }
  void record(const std::string& step) {
    std::lock_guard lock(mutex);
    done.push_back(step);
  }
  // Hands out a copy made under the lock, so a test compares a list that can no longer change
  // under it.
  std::vector<std::string> steps_done() {
    std::lock_guard lock(mutex);
    return done;
  }

  QWidget window;
  BoxRecorder recorder;
  std::mutex mutex;  // the stop runs off the window's thread
  std::vector<std::string> done;
};

TEST_F(RestartOffer, NotRunningOnlySaysWhenItTakesEffect) {
  offer_restart(&window, false, "Customer saved.", steps());
  ASSERT_EQ(recorder.boxes.size(), 1u);
  EXPECT_EQ(recorder.boxes[0].kind, BoxKind::information);
  EXPECT_EQ(recorder.boxes[0].title, "Saved");
  EXPECT_EQ(recorder.boxes[0].text,
            "Customer saved.\n\nThey will be used the "
            "next time the connector starts.");
  EXPECT_EQ(recorder.boxes[0].parent, &window);
  // One turn of the event loop lets a step that was wrongly queued run before the list is checked.
  QCoreApplication::processEvents();
  EXPECT_TRUE(steps_done().empty());
}

TEST_F(RestartOffer, RunningAsksAndNoLeavesTheAgentAlone) {
  // The recorder gives this as the reply to the question box; false is the clerk's "No".
  recorder.answer = false;
  offer_restart(&window, true, "Settings saved.", steps());
  ASSERT_EQ(recorder.boxes.size(), 1u);
  EXPECT_EQ(recorder.boxes[0].kind, BoxKind::question);
  EXPECT_EQ(recorder.boxes[0].title, "Saved");
  EXPECT_EQ(recorder.boxes[0].text,
            "Settings saved.\n\nThe connector needs to "
            "restart to use them. Restart now?");
  QCoreApplication::processEvents();
  EXPECT_TRUE(steps_done().empty());
}

TEST_F(RestartOffer, YesStopsThenStartsThenRefreshes) {
  recorder.answer = true;
  offer_restart(&window, true, "Item saved.", steps());
  // The stop runs on a worker thread and the other two steps come from timers, so the test waits
  // for all three before it looks at their order.
  ASSERT_TRUE(QTest::qWaitFor([&] { return steps_done().size() == 3; }, 15000));
  EXPECT_EQ(steps_done(), (std::vector<std::string>{"shutdown", "start", "refresh"}));
}

TEST_F(SettingsTab, LanguageIsChosenInTheFormAndWrittenOnlyOnceChosen) {
  // A file without a language: "As Windows is set", and saving leaves the
  // file without one.
  build("tally:\n  company: Old Co\n");
  ASSERT_TRUE(form->language);
  EXPECT_EQ(form->language->currentData().toString(), "auto");
  QStringList offered;
  for (int i = 0; i < form->language->count(); ++i) offered << form->language->itemData(i).toString();
  // The order counts: a language that is not found falls back to the first item, which therefore
  // has to be "auto".
  EXPECT_EQ(offered, QStringList({"auto", "en", "ar"}));
  form->save_btn->click();
  ASSERT_TRUE(recorder.boxes.empty());
  // "auto" is also what a missing key means, so a save adds no ui section just to say so.
  EXPECT_EQ(read_file(path()).find("ui:"), std::string::npos);

  // Arabic chosen: written, and shown again at the next load.
  form->language->setCurrentIndex(form->language->findData("ar"));
  form->save_btn->click();
  ASSERT_TRUE(recorder.boxes.empty());
  EXPECT_NE(read_file(path()).find("ui:\n  language: ar"), std::string::npos) << read_file(path());
  _load_settings(*form);
  EXPECT_EQ(form->language->currentData().toString(), "ar");

  // Back to "auto": the key stays, saying so; other keys of the section too.
  write_file(path(), "tally:\n  company: Old Co\nui:\n  theme: plain\n  language: ' AR '\n");
  _load_settings(*form);
  // ' AR ' is taken as "ar": spaces and capitals in the file do not matter.
  EXPECT_EQ(form->language->currentData().toString(), "ar");
  form->language->setCurrentIndex(form->language->findData("auto"));
  form->save_btn->click();
  EXPECT_NE(read_file(path()).find("ui:\n  theme: plain\n  language: auto"), std::string::npos)
      << read_file(path());

  // A "ui" that is no section is never replaced.
  write_file(path(), "tally:\n  company: Old Co\nui: [dark]\n");
  _load_settings(*form);
  // Here `ui` is a list, which has no place for a language key, so choosing one makes the save
  // fail instead of dropping the list.
  form->language->setCurrentIndex(form->language->findData("en"));
  form->save_btn->click();
  // One box in the whole test, so the save back to "auto" before this raised none.
  ASSERT_EQ(recorder.boxes.size(), 1u);
  EXPECT_EQ(recorder.boxes[0].title, "Could not save");
  EXPECT_EQ(read_file(path()), "tally:\n  company: Old Co\nui: [dark]\n");
}

}  // namespace
}  // namespace agent_ui
