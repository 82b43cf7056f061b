// The watcher against both simulators, on a clock the tests move: what is
// sent, what is held and when it runs again, across restarts.
#include "tally_agent/watcher.h"

#include "support/json_text.h"

#include "tally_agent/agent_test_fixture.h"
#include "tally_agent/clock.h"
#include "trickling_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tally_agent {
namespace {

using namespace testing_fixture;
using platform_sim::Fault;
using testing::HasSubstr;
using testing::StartsWith;

// Runs a watcher cycle by cycle against a simulated TallyPrime and a simulated platform, then
// checks the stored entry of a voucher, the status and the requests the platform received. Most
// tests take a baseline first, then change the register and move the clock, because vouchers
// present at the first good read are marked and not sent. cycle(n) moves the clock on by n seconds
// before its pass, so a retry set for 60 is not due after cycle(59) but is after one more
// cycle(1). State outlives a watcher: calling start() again acts as a restart on the same stored
// entries, which is why tests that loop over cases clear it first.
class WatcherTest : public AgentTest {
 protected:
  // A watcher that has taken its baseline of the given vouchers.
  Watcher& baselined(std::vector<ordered_json> vouchers = {}, bool auto_send = true,
                     long long max_attempts = 60) {
    // The register is filled before the first cycle so that these vouchers become the baseline.
    // Vouchers set after this call count as new ones.
    set_vouchers(std::move(vouchers));
    start(auto_send, max_attempts);
    cycle();
    return *watcher;
  }
};

TEST_F(WatcherTest, FirstCycleRecordsTheExistingVouchersAndSendsNothing) {
  // The third voucher has neither a sendable prefix nor the invoice type, yet it is counted and
  // marked: the baseline covers the whole register, and the prefix matters only for what comes
  // later.
  baselined(
      {sim_voucher("ZRC-0001"), sim_voucher("ZRS-0002"), sim_voucher("INV-7", "10.000", BUYER, "Sales")});
  WatchStatus s = status();
  EXPECT_EQ(s.recent.size(), 1u);
  EXPECT_EQ(s.recent[0], ordered_json({{"voucher", "baselined 3 existing voucher(s)"},
                                       {"type", "-"},
                                       {"ok", true},
                                       {"at", "2026-06-01T00:00:00Z"},
                                       {"stage", "baseline"}}));
  // A baseline is neither a success nor a failure, so both counters stay at zero although the
  // recent list has a row.
  EXPECT_EQ(s.sent, 0);
  EXPECT_EQ(s.failed, 0);
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(s.company_loaded, true);
  EXPECT_EQ(entry("INV-7", "Sales"), ordered_json({{"baseline", true}}));
  EXPECT_TRUE(platform.requests().empty());

  cycle(5);  // nothing new: nothing happens
  EXPECT_TRUE(platform.requests().empty());
  EXPECT_EQ(status().polls, 2);
}

TEST_F(WatcherTest, StateFileHasItsExactForm) {
  baselined({sim_voucher("ZRC-0001")});
  // The text is compared whole, so key order and indentation count too. An entry's key is the
  // voucher type and number joined by a bar, which lets two types use the same number.
  EXPECT_EQ(support::json_indented_ascii(stored_state()),
            "{\n  \"seen\": {\n    \"OM Tax Invoice|ZRC-0001\": {\n      \"baseline\": true\n    }\n  },\n"
            "  \"baselined\": true,\n  \"accounting_baselined\": true,\n  \"notes_baselined\": true\n}");

  // The derived figures come from 20.50: VAT at 5% is 1.025, and the total is 21.525. The
  // fingerprint is party, line count and amount as entered, so it keeps 20.50 and not the total.
  // The Arabic number checks that a key outside ASCII survives being stored; the escapes in the
  // expected text come from the ASCII form the test prints.
  set_vouchers({sim_voucher("ZRC-0001"), sim_voucher("ZRC-\u0639\u0631\u0628\u064a", "20.50")});
  cycle(5);
  EXPECT_EQ(support::json_indented_ascii(stored_state()),
            "{\n  \"seen\": {\n    \"OM Tax Invoice|ZRC-0001\": {\n      \"baseline\": true\n    },\n"
            "    \"OM Tax Invoice|ZRC-\\u0639\\u0631\\u0628\\u064a\": {\n"
            "      \"voucher\": \"ZRC-\\u0639\\u0631\\u0628\\u064a\",\n"
            "      \"type\": \"OM Tax Invoice\",\n"
            "      \"date\": \"20260601\",\n"
            "      \"at\": \"2026-06-01T00:00:05Z\",\n"
            "      \"customer\": \"Al Noor Trading LLC\",\n"
            "      \"amount\": \"21.525\",\n"
            "      \"vat\": \"1.025\",\n"
            "      \"routing\": \"B2B \\u2014 full Peppol delivery\",\n"
            "      \"kind\": \"standard\",\n"
            "      \"company\": \"Qalvo Oman SPC\",\n"
            "      \"ok\": true,\n"
            "      \"stage\": \"send\",\n"
            "      \"http_status\": 202,\n"
            "      \"transaction_id\": \"txn-000001\",\n"
            "      \"error\": \"\",\n"
            "      \"attempts\": 1,\n"
            "      \"fingerprint\": \"Al Noor Trading LLC|1|20.50\"\n"
            "    }\n  },\n  \"baselined\": true,\n  \"accounting_baselined\": true,\n  \"notes_baselined\": "
            "true\n}");
}

TEST_F(WatcherTest, NewVoucherIsSentOnceAndCounted) {
  baselined();
  // One voucher has the right prefix, one differs from it only in case, and one has another
  // prefix. The second cycle sees the same register again and must not send the first one twice.
  set_vouchers({sim_voucher("ZRC-0001"), sim_voucher("zrc-0002"), sim_voucher("INV-0003")});
  cycle(5);
  cycle(5);
  EXPECT_EQ(submissions("ZRC-0001"), 1);
  EXPECT_EQ(entry("ZRC-0001")["ok"], true);
  // Prefixes are compared exactly, case included.
  EXPECT_EQ(entry("zrc-0002"), nullptr);
  // Vouchers with other prefixes leave no entry at all, so they neither show as held nor count as
  // failed.
  EXPECT_EQ(entry("INV-0003"), nullptr);
  EXPECT_EQ(submissions("zrc-0002"), 0);
  WatchStatus s = status();
  EXPECT_EQ(s.sent, 1);
  EXPECT_EQ(s.recent.front()["voucher"], "ZRC-0001");
}

TEST_F(WatcherTest, DetectedWithAutoSendOffWaitsInTheHeldListForTheClerksSend) {
  baselined({}, /*auto_send=*/false);
  set_vouchers({sim_voucher("ZRC-0001")});
  cycle(5);
  // The whole entry is compared: it has no attempts and no retry_at, so nothing in it makes the
  // voucher due later.
  EXPECT_EQ(entry("ZRC-0001"), ordered_json({{"detected_only", true},
                                             {"voucher", "ZRC-0001"},
                                             {"type", "OM Tax Invoice"},
                                             {"date", "20260601"},
                                             {"at", "2026-06-01T00:00:05Z"},
                                             {"stage", "detected"},
                                             {"error", DETECTED_TEXT}}));
  EXPECT_EQ(status().recent.front(),
            ordered_json({{"voucher", "ZRC-0001"},
                          {"type", "OM Tax Invoice"},
                          {"ok", true},
                          {"error", "detected \u2014 auto-send disabled (set QALVO_AUTOSEND=1)"},
                          {"at", "2026-06-01T00:00:05Z"},
                          {"stage", "detected"},
                          {"customer", BUYER},
                          {"amount", "105.000"},
                          {"vat", "5.000"}}));
  // Detection counts as neither sent nor failed, even though its row in the recent list says ok.
  EXPECT_EQ(status().sent + status().failed, 0);

  // The stored mark must outlast the setting. If switching auto-send on released these vouchers, a
  // restart would transmit a backlog that nobody had looked at.
  start(/*auto_send=*/true);                           // switched on, agent restarted
  set_vouchers({sim_voucher("ZRC-0001", "120.000")});  // even edited
  cycle(5);
  cycle(60);
  EXPECT_TRUE(platform.requests().empty());
  // The held list is what offers the voucher to the clerk, so it must still carry the send action
  // after the restart and the edit.
  const ordered_json held = snapshot(*watcher).held;
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["message"], DETECTED_TEXT);
  EXPECT_EQ(held[0]["action"], "send");
}

// Versions before kept a bare mark; the next read fills in what the held
// list shows.
TEST_F(WatcherTest, DetectedMarkOfAnEarlierVersionGetsItsVoucher) {
  // The stored entry has the mark and nothing else. The voucher has to be read from the register
  // again before the held list can name it, and filling in the entry must not turn it into a
  // sendable one.
  write_earlier_state(R"({"seen": {"OM Tax Invoice|ZRC-0001": {"detected_only": true}}, "baselined": true})");
  set_vouchers({sim_voucher("ZRC-0001")});
  start();
  cycle();
  EXPECT_TRUE(platform.requests().empty());
  EXPECT_EQ(entry("ZRC-0001")["voucher"], "ZRC-0001");
  EXPECT_EQ(snapshot(*watcher).held.at(0)["action"], "send");
}

TEST_F(WatcherTest, PreCheckFailureRunsEveryMinuteThenHourlyAndAgainWhenChanged) {
  baselined({}, true, /*max_attempts=*/3);
  ordered_json untaxed = sim_voucher("ZRC-0001");
  // Only the party row is left: the item is standard-rated but no ledger row carries the VAT,
  // which the pre-check refuses before anything reaches the platform.
  untaxed["ledgers"] = ordered_json::array({{{"name", BUYER}, {"amount", "-100.000"}}});
  set_vouchers({untaxed});

  cycle(5);
  ordered_json e = entry("ZRC-0001");
  EXPECT_EQ(e["stage"], "precheck");
  EXPECT_THAT(e["error"].get<std::string>(),
              StartsWith("voucher has standard-rated lines but no tax ledger"));
  EXPECT_EQ(e["attempts"], 1);
  EXPECT_EQ(e["retry_at"], now + 60);

  // 59 seconds and then 1 more reach the retry time exactly, so an entry is due at retry_at itself
  // and not only after it.
  cycle(59);  // not yet due
  EXPECT_EQ(entry("ZRC-0001")["attempts"], 1);
  cycle(1);
  EXPECT_EQ(entry("ZRC-0001")["attempts"], 2);
  cycle(60);
  e = entry("ZRC-0001");
  // With max_attempts at 3, the first two failures set a wait of 60 seconds and the third sets
  // 3600. Reaching the limit slows the retries down but does not end them, so a voucher corrected
  // later is still found.
  EXPECT_EQ(e["attempts"], 3);  // attempts used up: it rests, looked at hourly
  EXPECT_EQ(e["retry_at"], now + 3600);
  cycle(60);
  EXPECT_EQ(entry("ZRC-0001")["attempts"], 3);
  cycle(3600);
  EXPECT_EQ(entry("ZRC-0001")["attempts"], 4);
  // Each failed look counts in the status, the hourly one included: four attempts on one voucher
  // make four failures.
  EXPECT_EQ(status().failed, 4);

  // The VAT row added in TallyPrime leaves the fingerprint as it was: the
  // correction is picked up by the hourly look, and then sent.
  set_vouchers({sim_voucher("ZRC-0001", "100.000")});
  // Party, line count and amount are the same as before, so the earlier wait still holds and five
  // seconds are not enough.
  cycle(5);
  EXPECT_EQ(entry("ZRC-0001")["attempts"], 4);
  cycle(3600);
  e = entry("ZRC-0001");
  EXPECT_EQ(e["ok"], true);
  // The count goes on from 4 to 5 because the fingerprint did not change. Compare a changed
  // fingerprint, which starts again at 1.
  EXPECT_EQ(e["attempts"], 5);
  EXPECT_FALSE(e.contains("retry_at"));
  EXPECT_EQ(submissions("ZRC-0001"), 1);
}

TEST_F(WatcherTest, RefusedTransmissionIsFinalUntilTheContentChanges) {
  baselined();
  // A 422 is a definite refusal of this content, so sending the same content again could only be
  // refused again. The entry therefore gets no retry_at, unlike a pre-check failure.
  platform.set_fault("/invoices", Fault::reply(422, "{\"message\": \"duplicate\"}", "application/json"));
  set_vouchers({sim_voucher("ZRC-0001")});
  cycle(5);
  ordered_json e = entry("ZRC-0001");
  EXPECT_EQ(e["stage"], "send");
  EXPECT_EQ(e["http_status"], 422);
  EXPECT_EQ(e["error"], "The platform refused the invoice: duplicate");  // its message, not its JSON
  EXPECT_FALSE(e.contains("retry_at"));
  // An hour is the longest retry wait, so one submission after it shows that the entry is at rest
  // and not merely waiting.
  cycle(3600);
  EXPECT_EQ(submissions("ZRC-0001"), 1);

  struct Change {
    const char* what;
    ordered_json voucher;
  };
  ordered_json two_lines = sim_voucher("ZRC-0001");
  // The extra line has amount 0, so the voucher's amount stays as it was and only the line count
  // in the fingerprint goes from 1 to 2. Each change in the list alters one part of the
  // fingerprint.
  two_lines["items"].push_back({{"name", "Rebar"}, {"qty", "1 Nos"}, {"amount", "0"}});
  std::vector<Change> changes = {{"amount", sim_voucher("ZRC-0001", "120.000")},
                                 {"line count", two_lines},
                                 {"party", sim_voucher("ZRC-0001", "100.000", OTHER_BUYER)}};
  int expected_submissions = 1;
  for (const Change& change : changes) {
    set_vouchers({change.voucher});
    cycle(5);
    EXPECT_EQ(submissions("ZRC-0001"), ++expected_submissions) << change.what;
    // New content starts a new count of attempts, so the failures of the old content do not use up
    // its retries.
    EXPECT_EQ(entry("ZRC-0001")["attempts"], 1) << change.what;
  }
}

// What decides is whether the platform may already hold the invoice. With 401, 429 and 503 it
// turned the request away, so sending again cannot make a duplicate. After a 502, a lost reply or
// a timeout nobody can tell, and the entry is held instead.
TEST_F(WatcherTest, TransmissionWithoutAnAnswerIsRetriedOnlyWhenItCannotHaveArrived) {
  struct Case {
    const char* what;
    std::function<void(WatcherTest&)> arrange;
    bool retried;
    const char* error;
  };
  std::vector<Case> cases = {
      {"key refused", [](WatcherTest& t) { t.platform.set_fault("/invoices", Fault::reply(401, "no")); },
       true, "The platform refused the invoice: no"},
      {"too many requests",
       [](WatcherTest& t) { t.platform.set_fault("/invoices", Fault::reply(429, "slow")); }, true,
       "The platform is busy and asked to be tried later: slow"},
      {"down for maintenance",
       [](WatcherTest& t) { t.platform.set_fault("/invoices", Fault::reply(503, "maintenance")); }, true,
       "The platform is unavailable for now (HTTP 503): maintenance"},
      {"bad gateway",
       [](WatcherTest& t) { t.platform.set_fault("/invoices", Fault::reply(502, "bad gateway")); }, false,
       "the platform answered HTTP 502 - it may already have this invoice; its transaction list is checked "
       "before anything is sent again"},
      {"reply lost", [](WatcherTest& t) { t.platform.set_fault("/invoices", Fault::close_connection()); },
       false, INTERRUPTED_TEXT},
      {"reply too late",
       [](WatcherTest& t) {
         // The watcher gives up after 0.3 while the reply is delayed by 30, so the request has
         // gone out but its answer is never seen.
         t.watcher->pipeline.platform_timeout = 0.3;
         t.platform.set_fault("/invoices", Fault::delay(30));
       },
       false, INTERRUPTED_TEXT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from no faults and no stored entries. The case's own setup comes after
    // baselined(), since it may change the pipeline of the watcher that call leaves in place.
    platform.clear_faults();
    remove_state();
    baselined();
    c.arrange(*this);
    const std::string number = std::string("ZRC-") + c.what;
    set_vouchers({sim_voucher(number)});
    cycle(5);
    ordered_json e = entry(number);
    EXPECT_EQ(e["ok"], false);
    EXPECT_EQ(e["stage"], "send");
    EXPECT_EQ(e["error"], c.error);
    EXPECT_EQ(e.contains("retry_at"), c.retried);
    // The platform is healthy again before the second pass, so a voucher that still has one
    // submission was held back on purpose and did not just fail once more.
    platform.clear_faults();
    watcher->pipeline.platform_timeout = 5;
    cycle(60);
    // A retried case has two submissions, the refused one and the accepted one. A held case keeps
    // its single submission and stays not ok.
    EXPECT_EQ(submissions(number), c.retried ? 2 : 1);
    EXPECT_EQ(entry(number)["ok"], c.retried);
  }
}

TEST_F(WatcherTest, TooManyRequestsOrMaintenanceIsTriedAgainWhenThePlatformAsks) {
  struct Case {
    std::optional<std::string> retry_after;
    double delay;
    // When this is set, the text in retry_after is only a label, and the header is built from the
    // clock at the time of the case.
    std::optional<double> date_ahead = std::nullopt;  // the header is the date this far ahead
  };
  // The wait asked for is kept between 60 and 3600 seconds: 300 is used as it is, 5 becomes 60 and
  // 86400 becomes 3600. A missing header, one that cannot be read and a date already past all give
  // 60, and a date 600 seconds ahead gives 600.
  const std::vector<Case> cases = {
      {std::nullopt, 60}, {"300", 300},       {"5", 60},          {"86400", 3600},
      {"soon", 60},       {"date", 600, 600}, {"date", 60, -600},
  };
  baselined();
  int n = 0;
  for (int status : {429, 503})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(status) + " " + c.retry_after.value_or("none"));
      Fault refusal = Fault::reply(status, "slow down");
      if (c.retry_after)
        refusal.headers = {{"Retry-After", c.date_ahead ? http_date(now + *c.date_ahead) : *c.retry_after}};
      platform.set_fault("/invoices", refusal);
      // All cases share one watcher and its stored entries, so each needs a voucher number of its
      // own to begin with no earlier attempts.
      const std::string number = "ZRC-RA" + std::to_string(++n);
      set_vouchers({sim_voucher(number)});
      // Taken before the cycle, because the date header above was built from the same moment and
      // the wait is counted from it.
      const double sent_at = now;
      cycle();
      EXPECT_EQ(entry(number)["retry_at"], sent_at + c.delay);
      // Asked again only once that time has come.
      platform.clear_faults();
      // For a wait of 300 this is 299 seconds, still too early; the next cycle adds the last
      // second and the voucher is sent.
      cycle(c.delay - 1);
      EXPECT_EQ(submissions(number), 1);
      cycle(1);
      EXPECT_EQ(entry(number)["ok"], true);
    }
}

TEST_F(WatcherTest, InterruptedTransmissionIsNeverSentAgainWhateverChanges) {
  baselined();
  platform.set_fault("/invoices", Fault::close_connection());
  set_vouchers({sim_voucher("ZRC-0001")});
  cycle(5);
  // The rest of the test means nothing unless the entry is in this state, so it stops here
  // otherwise.
  ASSERT_TRUE(is_interrupted(entry("ZRC-0001"))) << entry("ZRC-0001");
  platform.clear_faults();

  ordered_json two_lines = sim_voucher("ZRC-0001");
  two_lines["items"].push_back({{"name", "Rebar"}, {"qty", "1 Nos"}, {"amount", "0"}});
  // These are the same three changes that release a refused voucher. Here they must not, because
  // the platform may hold the first version, and sending the edited one could bill the sale twice.
  for (const ordered_json& changed :
       {sim_voucher("ZRC-0001", "120.000"), two_lines, sim_voucher("ZRC-0001", "100.000", OTHER_BUYER)}) {
    set_vouchers({changed});
    // A full hour for each change also rules out a retry that is merely slow to come.
    cycle(3600);
  }
  EXPECT_EQ(submissions("ZRC-0001"), 1);
  EXPECT_TRUE(is_interrupted(entry("ZRC-0001"))) << entry("ZRC-0001");
}

TEST_F(WatcherTest, NothingIsTransmittedOnceAStopWasAsked) {
  baselined();
  set_vouchers({sim_voucher("ZRC-0001")});
  // The stop is asked before the voucher is first seen. The later cycles still run, but they leave
  // no entry, so the stored state does not claim that the voucher was dealt with.
  request_stop(*watcher);
  cycle(5);
  cycle(60);
  EXPECT_TRUE(platform.requests_to("/invoices").empty());
  EXPECT_EQ(entry("ZRC-0001"), nullptr);
}

TEST_F(WatcherTest, WithoutTheSingleInstanceLockNothingIsSentUntilItIsTaken) {
  baselined();
  bool free = false;
  int asked = 0;
  {
    // lock_held belongs to the state guarded by _state_lock, so the test changes it under that
    // mutex too.
    std::lock_guard lock(watcher->_state_lock);
    watcher->lock_held = false;
  }
  // The watcher calls this in a cycle while it lacks the lock. The answer follows the local flag,
  // so the test decides when the lock becomes free.
  watcher->take_lock = [&] {
    ++asked;
    return free;
  };
  set_vouchers({sim_voucher("ZRC-0001")});
  cycle(5);
  cycle(5);
  EXPECT_TRUE(platform.requests_to("/invoices").empty());
  // Without the lock the voucher is not even recorded. Another instance may be handling it, and an
  // entry here would be a second opinion on the same voucher.
  EXPECT_EQ(entry("ZRC-0001"), nullptr);
  EXPECT_THAT(status().last_error.value_or(""), HasSubstr("without the single-instance lock"));

  free = true;
  cycle(5);
  EXPECT_EQ(entry("ZRC-0001")["ok"], true);
  EXPECT_EQ(status().last_error, std::nullopt);
  cycle(5);
  // Two refused requests and the one that succeeded make three; the fourth cycle adds none.
  EXPECT_EQ(asked, 3);  // not asked again once it is ours
  EXPECT_EQ(submissions("ZRC-0001"), 1);
}

TEST_F(WatcherTest, UnreachablePlatformIsRetried) {
  baselined();
  // A refused connection proves that no invoice left, which sets this case apart from an
  // interrupted one and makes the retry free of duplicates.
  platform_sim::PlatformSim down;  // started and stopped: its port refuses connections
  down.start();
  const std::string dead = down.api_base();
  down.stop();
  watcher->pipeline.api_base = dead;
  set_vouchers({sim_voucher("ZRC-0001")});
  cycle(5);
  ordered_json e = entry("ZRC-0001");
  // Status 0 stands for no HTTP answer at all. The error text must differ from the interrupted
  // one, since that text goes with entries that are held for good.
  EXPECT_EQ(e["http_status"], 0);
  EXPECT_NE(e["error"], INTERRUPTED_TEXT);
  EXPECT_EQ(e["retry_at"], now + 60);

  watcher->pipeline.api_base = platform.api_base();
  cycle(60);
  EXPECT_EQ(entry("ZRC-0001")["ok"], true);
  EXPECT_EQ(entry("ZRC-0001")["attempts"], 2);
  EXPECT_EQ(submissions("ZRC-0001"), 1);
}

TEST_F(WatcherTest, VoucherMadeWithoutAKeyIsSentOnceTheKeyIsSet) {
  key = "";
  baselined();
  set_vouchers({sim_voucher("ZRC-0001")});
  cycle(5);
  ordered_json e = entry("ZRC-0001");
  EXPECT_EQ(e["stage"], "precheck");
  EXPECT_EQ(e["error"], NO_KEY_PROBLEM);
  EXPECT_TRUE(platform.requests().empty());

  // The key is changed under the running watcher, with no restart and no edit to the voucher. It
  // must be looked up again at the retry, not kept from the start.
  key = KEY;
  cycle(60);
  EXPECT_EQ(entry("ZRC-0001")["ok"], true);
  EXPECT_EQ(submissions("ZRC-0001"), 1);
}

TEST_F(WatcherTest, FailedSaveIsRetriedEachCycleAndHoldsTransmission) {
  // The state file's folder is a plain file: every write fails.
  testing_support::write_file(dir / "blocked", "");
  // Set before the watcher starts, so that the baseline is the first save to fail. The baseline
  // then exists only in memory.
  state_file = dir / "blocked" / "agent_state.db";
  baselined();
  EXPECT_THAT(*status().last_error, StartsWith("state write failed: "));

  set_vouchers({sim_voucher("ZRC-0001")});
  cycle(5);
  cycle(60);
  EXPECT_THAT(*status().last_error, StartsWith("state write failed: "));
  // A result that cannot be saved would be forgotten at a restart and the invoice sent a second
  // time, so nothing is transmitted while saving fails, even after the usual retry wait.
  EXPECT_TRUE(platform.requests().empty());

  std::filesystem::remove(dir / "blocked");
  std::filesystem::create_directory(dir / "blocked");
  // One cycle does both: the pending state is saved, which clears the error, and then the voucher
  // is sent. It goes out after 5 seconds, so the blocked cycles set no longer wait for it.
  cycle(5);
  EXPECT_EQ(status().last_error, std::nullopt);
  EXPECT_EQ(submissions("ZRC-0001"), 1);
  EXPECT_EQ(stored_state()["seen"]["OM Tax Invoice|ZRC-0001"]["ok"], true);
}

TEST_F(WatcherTest, UnreadableStateFileIsKeptAsideAndTheWatcherStartsAfresh) {
  // Four ways to be unusable: text that is no JSON, JSON that is no object, a seen of the wrong
  // type, and a seen that is missing. A readable file with the wrong shape must not pass for an
  // empty state.
  for (const char* content :
       {"{not json", "[1, 2]", "{\"seen\": [], \"baselined\": true}", "{\"baselined\": true}"}) {
    SCOPED_TRACE(content);
    watcher.reset();  // Windows removes no file that is open
    for (const auto& file : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove(file);
    write_earlier_state(content);
    set_vouchers({sim_voucher("ZRC-0001")});
    start();
    // The suffix is the time of the start. The clock does not move in this test, so each pass
    // makes the same name, and the folder has to be emptied in between.
    const std::string kept = "agent_state.json.bad-20260601T000000Z";
    EXPECT_EQ(testing_support::read_file(dir / kept), content);
    ASSERT_EQ(status().recent.size(), 1u);
    EXPECT_EQ(
        status().recent[0]["error"],
        "state file could not be read - kept as " + kept +
            "; vouchers entered while the connector was stopped may need sending - check with reconcile");
    // Starting afresh means that the current register becomes the baseline, and a voucher entered
    // while the agent was stopped is marked along with the rest. That is why the note above points
    // to reconcile.
    cycle();
    EXPECT_EQ(entry("ZRC-0001"), ordered_json({{"baseline", true}}));
    EXPECT_TRUE(platform.requests().empty());
  }
}

TEST_F(WatcherTest, SendResultsWithoutABaselineAreReplacedByTheBaseline) {
  // The entry's retry_at of 1 is long past, so it would be due at once if it were believed.
  // Without the baselined flag it is not, and the first read overwrites it.
  write_earlier_state(
      R"({"seen": {"OM Tax Invoice|ZRC-0001": {"ok": false, "stage": "send", "retry_at": 1}}})");
  set_vouchers({sim_voucher("ZRC-0001")});
  start();
  EXPECT_TRUE(status().recent.empty());  // a readable file: no note
  cycle();
  EXPECT_EQ(entry("ZRC-0001"), ordered_json({{"baseline", true}}));
  EXPECT_TRUE(platform.requests().empty());
}

TEST_F(WatcherTest, UnreadableRegisterIsAFailedReadNotAnEmptyOne) {
  set_vouchers({sim_voucher("ZRC-0001"), sim_voucher("ZRC-0002")});
  // The fault is set before the first cycle, so it hits the read that would take the baseline.
  // Taken for an empty register, it would complete a baseline of nothing, and both vouchers would
  // go out as new on the next read.
  tally.set_fault(tally_sim::RequestKind::Vouchers, {tally_sim::Fault::Type::Malformed});
  start();
  cycle();
  EXPECT_THAT(*status().last_error, StartsWith("parse failed: "));
  EXPECT_TRUE(status().recent.empty());
  // The stored state has no baselined flag, so the baseline is still to be taken by the next good
  // read.
  EXPECT_EQ(stored_state(), (ordered_json{{"seen", ordered_json::object()}}));  // nothing decided

  tally.clear_faults();
  cycle(5);
  EXPECT_EQ(status().last_error, std::nullopt);
  EXPECT_EQ(entry("ZRC-0002"), ordered_json({{"baseline", true}}));
  cycle(5);
  EXPECT_TRUE(platform.requests().empty());
}

TEST_F(WatcherTest, PeersThatNeverFinishTheirReplyHoldNothingPastItsDeadline) {
  using namespace std::chrono_literals;
  // The header gives no Content-Length and says that the connection will close, so the reply ends
  // only when the peer closes it. A limit on silence alone may never be reached while bytes keep
  // coming; the whole exchange needs a deadline.
  testing_support::TricklingPeer endless("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 100ms);
  // A gateway: each cycle ends at the company check's deadline and counts.
  start();
  watcher->pipeline.gateway.url = endless.url();
  watcher->pipeline.gateway.company_check_timeout = 1;
  cycle();
  cycle(5);
  EXPECT_EQ(status().polls, 2);
  EXPECT_EQ(status().company_loaded, false);

  // A platform: the send ends at its deadline as an interrupted one.
  baselined();
  // Only the platform address is redirected this time, so the register is read as usual and the
  // send alone meets the endless reply.
  watcher->pipeline.api_base = endless.url();
  watcher->pipeline.platform_timeout = 1;
  set_vouchers({sim_voucher("ZRC-0001")});
  cycle(5);
  EXPECT_EQ(entry("ZRC-0001")["error"], INTERRUPTED_TEXT);
  // At least one connection for each of the two company checks and one for the send, which shows
  // that the deadlines were met on this peer and not on some other failure.
  EXPECT_GE(endless.connections(), 3);
}

TEST_F(WatcherTest, CompanyNotLoadedStillCountsThePoll) {
  tally.set_open_companies({"Another Company"});
  start();
  cycle();
  WatchStatus s = status();
  // The poll counter and last_poll tell that the agent is alive, so they move on even when the
  // cycle ends at the company check.
  EXPECT_EQ(s.polls, 1);
  EXPECT_EQ(s.last_poll, "2026-06-01T00:00:00Z");
  EXPECT_EQ(s.company_loaded, false);
  EXPECT_EQ(s.last_error,
            "company 'Qalvo Oman SPC' is not loaded in TallyPrime \u2014 Alt+F3 -> Select Company. "
            "Nothing can be read until it is.");
  // The check comes before the register read: with another company open, its vouchers must not be
  // taken for ours.
  EXPECT_TRUE(tally.requests_of(tally_sim::RequestKind::Vouchers).empty());
}

TEST_F(WatcherTest, FailureInTheCycleIsShownCutAndClearedByTheNextGoodCycle) {
  baselined();
  set_vouchers({sim_voucher("ZRC-0001")});
  // Both kinds of register request fail, so the cycle cannot succeed by way of the other one.
  for (auto kind : {tally_sim::RequestKind::Vouchers, tally_sim::RequestKind::AlteredVouchers})
    tally.set_fault(kind,
                    {tally_sim::Fault::Type::LineError, 0, 500, "Cannot export " + std::string(400, 'x')});
  cycle(5);
  const std::string error = *status().last_error;
  EXPECT_THAT(error, StartsWith("TallyPrime: Cannot export xxx"));
  // The text would be 426 characters: 26 before the x's and 400 of them. The limit of 300 covers
  // the whole message, with its TallyPrime prefix.
  EXPECT_EQ(error.size(), 300u);
  EXPECT_EQ(entry("ZRC-0001"), nullptr);

  tally.clear_faults();
  cycle(5);
  EXPECT_EQ(status().last_error, std::nullopt);
  EXPECT_EQ(entry("ZRC-0001")["attempts"], 1);  // the failed cycle counted no attempt
}

// TallyPrime saying it cannot answer (a company closed between the company
// check and the register read) is a failed read: no empty baseline.
TEST_F(WatcherTest, TallyPrimesLineErrorIsAFailedReadNotAnEmptyRegister) {
  set_vouchers({sim_voucher("ZRC-0001"), sim_voucher("ZRC-0002")});
  start();
  for (auto kind : {tally_sim::RequestKind::OpenCompanies, tally_sim::RequestKind::Vouchers}) {
    SCOPED_TRACE(tally_sim::to_string(kind));
    // The previous fault is cleared so that each request kind fails alone, first the company check
    // and then the register read.
    tally.clear_faults();
    tally.set_fault(kind, {tally_sim::Fault::Type::LineError});
    cycle(5);
    EXPECT_THAT(status().last_error.value_or(""), StartsWith("TallyPrime: Could not set 'SVCurrentCompany'"));
    EXPECT_TRUE(status().recent.empty());
    EXPECT_EQ(stored_state(), (ordered_json{{"seen", ordered_json::object()}}));  // nothing decided
  }
  tally.clear_faults();
  cycle(5);
  EXPECT_EQ(status().last_error, std::nullopt);
  // The first complete read takes the baseline, so the failed cycles before it have not turned
  // existing vouchers into new ones.
  EXPECT_EQ(entry("ZRC-0002"), ordered_json({{"baseline", true}}));
}

// A voucher whose amount cannot be read is held with the reason and looked
// at again like a pre-check problem; the others go on, and the baseline
// counts it like any other.
TEST_F(WatcherTest, UnreadableVoucherIsHeldAloneAndRetried) {
  auto unreadable = [](const std::string& number) {
    ordered_json v = sim_voucher(number);
    // Only the amount of the first item is spoiled; number, type and party can still be read,
    // which is what the watcher needs to make an entry for it.
    v["items"][0]["amount"] = "$ 100 = ? one hundred";
    return v;
  };
  baselined({unreadable("ZRC-0001")});
  EXPECT_EQ(status().recent[0]["voucher"], "baselined 1 existing voucher(s)");
  EXPECT_EQ(entry("ZRC-0001"), ordered_json({{"baseline", true}}));

  set_vouchers(
      {unreadable("ZRC-0001"), unreadable("ZRC-0002"), sim_voucher("ZRC-0003"), unreadable("INV-9")});
  cycle(5);
  EXPECT_EQ(status().last_error, std::nullopt);
  EXPECT_EQ(entry("ZRC-0003")["ok"], true);
  // A baseline mark is final even for a voucher that cannot be read, so it gets no error and no
  // retries.
  EXPECT_EQ(entry("ZRC-0001"), ordered_json({{"baseline", true}}));
  EXPECT_EQ(entry("INV-9"), nullptr);  // not a prefix the agent sends
  ordered_json held = entry("ZRC-0002");
  EXPECT_EQ(held["ok"], false);
  EXPECT_EQ(held["stage"], "read");
  EXPECT_EQ(held["error"], "voucher ZRC-0002: amount '$ 100 = ? one hundred' is not a number");
  EXPECT_EQ(held["attempts"], 1);
  EXPECT_EQ(held["retry_at"], now + 60);
  // Only ZRC-0002 counts: the baselined voucher and the one with another prefix are just as
  // unreadable but are not the agent's to report.
  EXPECT_EQ(status().failed, 1);

  cycle(60);
  EXPECT_EQ(entry("ZRC-0002")["attempts"], 2);
  set_vouchers({unreadable("ZRC-0001"), sim_voucher("ZRC-0002"), sim_voucher("ZRC-0003")});
  // Five seconds after the second attempt is well inside its wait of 60, so the correction itself
  // releases the voucher.
  cycle(5);  // corrected in TallyPrime: sent at once
  EXPECT_EQ(entry("ZRC-0002")["ok"], true);
  EXPECT_EQ(submissions("ZRC-0002"), 1);
}

TEST_F(WatcherTest, RecentListKeepsTheTwelveNewest) {
  baselined({}, /*auto_send=*/false);
  std::vector<ordered_json> vouchers;
  // With auto-send off each voucher adds one row and needs no platform. Together with the baseline
  // note that makes 14 rows, two more than the list keeps.
  for (int i = 1; i <= 13; ++i) vouchers.push_back(sim_voucher("ZRC-" + std::to_string(100 + i)));
  set_vouchers(vouchers);
  cycle(5);
  WatchStatus s = status();
  ASSERT_EQ(s.recent.size(), 12u);
  EXPECT_EQ(s.recent.front()["voucher"], "ZRC-113");
  EXPECT_EQ(s.recent.back()["voucher"], "ZRC-102");  // the baseline note and ZRC-101 are gone
}

TEST_F(WatcherTest, StatusIsPublishedInItsOrder) {
  baselined();
  ordered_json json = watch_status_json(status());
  std::vector<std::string> names;
  for (const auto& [name, value] : json.items()) names.push_back(name);
  // The names are compared as a list, so a moved field fails as surely as a missing one.
  EXPECT_EQ(names,
            (std::vector<std::string>{"running", "auto_send", "poll_seconds", "prefix", "last_poll",
                                      "last_error", "company_loaded", "polls", "sent", "failed", "recent"}));
  EXPECT_EQ(json["prefix"], "ZRC-, ZRS-");
  EXPECT_EQ(json["last_error"], nullptr);
}

// What the books mean decides, not how the voucher looks: only sales are
// sent, optional, cancelled and post-dated ones wait, charges are billed and
// an invoice that cannot add up is held.
TEST_F(WatcherTest, OnlyWhatTheBooksMakeAnInvoiceIsSent) {
  set_vouchers({sim_voucher("ZRC-0001")});
  start();
  cycle();  // baseline

  auto with = [](ordered_json v, const char* field, ordered_json value) {
    v[field] = std::move(value);
    return v;
  };
  // The item of 100.000 and the freight of 20.000 make 120.000, VAT at 5% is 6.000, and the party
  // owes 126.000. If the freight were dropped, the invoice would not come to the party's amount.
  ordered_json freight = sim_voucher("ZRC-0014");
  freight["ledgers"] = ordered_json::parse(R"([{"name": "Al Noor Trading LLC", "amount": "-126.000"},
      {"name": "Freight Charges", "amount": "20.000"}, {"name": "Output VAT 5%", "amount": "6.000"}])");
  // Here 100.000 and 5.000 make 105.000 but the party row says 105.010. The difference sits in a
  // rounding ledger, which is held with its reason and not billed as a charge.
  ordered_json rounded = sim_voucher("ZRC-0015");
  rounded["ledgers"] = ordered_json::parse(R"([{"name": "Al Noor Trading LLC", "amount": "-105.010"},
      {"name": "Output VAT 5%", "amount": "5.000"}, {"name": "Rounded Off", "amount": "0.010"}])");
  set_vouchers({sim_voucher("ZRC-0001"), sim_voucher("ZRC-0010", "100.000", BUYER, "Purchase"),
                with(sim_voucher("ZRC-0011"), "optional", true),
                with(sim_voucher("ZRC-0012"), "cancelled", true),
                with(sim_voucher("ZRC-0013"), "date", "20260603"), freight, rounded});
  cycle(5);

  for (const char* number : {"ZRC-0010", "ZRC-0011", "ZRC-0012", "ZRC-0013", "ZRC-0015"})
    EXPECT_EQ(submissions(number), 0) << number;
  EXPECT_EQ(entry("ZRC-0010", "Purchase"), nullptr) << "no record of what is no sale";
  // An optional voucher leaves no entry, while the post-dated one below gets an entry that says
  // when it will go.
  EXPECT_EQ(entry("ZRC-0011"), nullptr);
  EXPECT_EQ(entry("ZRC-0013")["error"], "dated 2026-06-03 - it will be sent on that day");
  EXPECT_THAT(entry("ZRC-0015")["error"].get<std::string>(),
              HasSubstr("'Rounded Off' rounds the voucher off by 0.010"));

  // The freight goes out as a line, and the invoice comes to the voucher's total.
  ASSERT_EQ(submissions("ZRC-0014"), 1);
  const ordered_json sent = ordered_json::parse(platform.requests_to("/invoices").back().body)["invoice"];
  EXPECT_EQ(sent["lines"].size(), 2u);
  EXPECT_EQ(sent["lines"][1]["description"], "Freight Charges");
  EXPECT_EQ(sent["lines"][1]["unit"], "C62");
  EXPECT_EQ(sent["totals"]["payable_amount"], 126.0);

  // Cancelled after it was sent: a credit note is asked for, nothing is sent.
  set_vouchers({sim_voucher("ZRC-0001"), with(freight, "cancelled", true),
                with(sim_voucher("ZRC-0013"), "date", "20260603")});
  cycle(5);
  bool asked = false;
  // The rows are searched because other vouchers, such as the post-dated one, may be in the held
  // list too.
  for (const ordered_json& row : snapshot(*watcher).held)
    asked = asked || row["message"] ==
                         "ZRC-0014 was cancelled in TallyPrime after it was sent - issue a credit note "
                         "for it";
  EXPECT_TRUE(asked);
  EXPECT_EQ(submissions("ZRC-0014"), 1);

  // The post-dated sale goes out on its date.
  cycle(2 * 24 * 3600);
  EXPECT_EQ(submissions("ZRC-0013"), 1);
}

// A version that reads vouchers saved in accounting mode never sends those
// its predecessors could not see.
TEST_F(WatcherTest, AccountingModeSalesAfterTheUpgradeBaseline) {
  // Without items the sale is carried by a ledger row: Site Services at 100.000 takes the place of
  // the item line, beside the party and VAT rows already there.
  auto accounting = [](const std::string& number) {
    ordered_json v = sim_voucher(number);
    v.erase("items");
    v["ledgers"].push_back({{"name", "Site Services"}, {"amount", "100.000"}});
    return v;
  };
  // The state has baselined but not accounting_baselined. The first cycle therefore takes a second
  // baseline, for accounting-mode vouchers alone, and ZRC-0020 is marked instead of sent as new.
  write_earlier_state(R"({"seen": {"OM Tax Invoice|ZRC-0001": {"baseline": true}}, "baselined": true})");
  set_vouchers({sim_voucher("ZRC-0001"), accounting("ZRC-0020")});
  start();
  cycle();
  EXPECT_EQ(entry("ZRC-0020"), (ordered_json{{"baseline", true}}));
  EXPECT_EQ(status().recent.front()["voucher"],
            "baselined 1 voucher(s) saved in accounting mode before this version read them");

  set_vouchers({sim_voucher("ZRC-0001"), accounting("ZRC-0020"), accounting("ZRC-0021")});
  cycle(5);
  EXPECT_EQ(submissions("ZRC-0020"), 0);
  // ZRC-0021 appears after that second baseline and is sent, which shows that the mark covers the
  // vouchers found then and not the mode as such.
  ASSERT_EQ(submissions("ZRC-0021"), 1);
  const ordered_json sent = ordered_json::parse(platform.requests_to("/invoices").back().body)["invoice"];
  EXPECT_EQ(sent["lines"][0]["description"], "Site Services");
  // The ledger amount of 100.000 with 5% VAT gives 105, the same total as the item form of the
  // voucher.
  EXPECT_EQ(sent["totals"]["payable_amount"], 105.0);
}

}  // namespace
}  // namespace tally_agent
