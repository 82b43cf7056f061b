// The API key as the platform judges it: asked at start over loopback, told
// again by transmissions, and shown in the same words on /watch, the
// checklist and the page.
#include "tally_agent/key_check.h"
#include "tally_agent/agent_test_fixture.h"
#include "tally_agent/headline.h"
#include "tally_agent/status_page.h"

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

using testing_fixture::AgentTest;
using testing_fixture::KEY;
using testing_fixture::sim_voucher;

class KeyCheckTest : public AgentTest {
 protected:
  KeyCheck key_status() {
    std::lock_guard lock(watcher->_state_lock);
    return watcher->status.api_key;
  }
  std::size_t key_calls() { return platform.requests_to("/transactions").size(); }
};

TEST_F(KeyCheckTest, ThePlatformsAnswerDecidesWhatIsSaidOfTheKey) {
  struct Case {
    const char* what;
    std::string key;
    bool platform_up;
    KeyState state;
    long status;
    std::string words;
  };
  const Case cases[] = {
      {"a key the platform takes", KEY, true, KeyState::accepted, 200, "API key accepted"},
      {"a wrong key", "wrong-key", true, KeyState::refused, 401,
       "API key refused by the platform (HTTP 401: Invalid API key) - check it in Settings"},
      {"no key: nothing is asked", "", true, KeyState::not_set, 0, "No API key - enter it in Settings"},
  };
  for (const Case& c : cases) {
    platform.clear_requests();
    const KeyCheck check = check_api_key(platform.api_base(), c.key, now, 5);
    EXPECT_EQ(check.state, c.state) << c.what;
    EXPECT_EQ(check.http_status, c.status) << c.what;
    EXPECT_EQ(key_words(check), c.words) << c.what;
    EXPECT_EQ(key_calls(), c.key.empty() ? 0u : 1u) << c.what;
  }
  // The one call made: a GET of a single transaction, with the key.
  platform.clear_requests();
  check_api_key(platform.api_base(), KEY, now, 5);
  ASSERT_EQ(platform.requests().size(), 1u);
  EXPECT_EQ(platform.requests()[0].method, "GET");
  EXPECT_EQ(platform.requests()[0].target, std::string(tally_connector::API_PATH) + "/transactions?limit=1");
}

TEST_F(KeyCheckTest, APlatformOutOfReachLeavesTheKeyUncheckedAndIsAskedAgainLater) {
  const std::string base = platform.api_base();
  platform.stop();
  const KeyCheck check = check_api_key(base, KEY, now, 5);
  EXPECT_EQ(check.state, KeyState::unchecked);
  EXPECT_TRUE(key_words(check).starts_with("API key stored, could not be checked: platform unreachable: "))
      << key_words(check);
  EXPECT_FALSE(key_check_due(check, KEY, now + KEY_UNCHECKED_RETRY_SECONDS - 1));
  EXPECT_TRUE(key_check_due(check, KEY, now + KEY_UNCHECKED_RETRY_SECONDS));

  // A platform answering something else about the key is no verdict either.
  platform_sim::PlatformSim failing;
  failing.set_api_keys({KEY});
  failing.set_fault(std::nullopt, platform_sim::Fault::reply(503, "Service Unavailable"));
  failing.start();
  const KeyCheck busy = check_api_key(failing.api_base(), KEY, now, 5);
  EXPECT_EQ(busy.state, KeyState::unchecked);
  EXPECT_EQ(busy.http_status, 503);
}

TEST_F(KeyCheckTest, DueWhenNeverAskedWhenTheKeyChangedAndWhileRefusedNotOnceAccepted) {
  const KeyCheck never;
  EXPECT_TRUE(key_check_due(never, KEY, now));
  const KeyCheck accepted = check_api_key(platform.api_base(), KEY, now, 5);
  EXPECT_FALSE(key_check_due(accepted, KEY, now + 86400));
  EXPECT_TRUE(key_check_due(accepted, "another-key", now));
  const KeyCheck refused = check_api_key(platform.api_base(), "wrong", now, 5);
  EXPECT_TRUE(key_known_refused(refused, "wrong"));
  EXPECT_FALSE(key_known_refused(refused, KEY));
  EXPECT_FALSE(key_check_due(refused, "wrong", now + 10));
  EXPECT_TRUE(key_check_due(refused, "wrong", now + KEY_REFUSED_RETRY_SECONDS));
}

TEST_F(KeyCheckTest, AWrongKeyFoundAtStartShowsNoTickAndTheRefusalInPlainWords) {
  key = "wrong-key";
  set_vouchers({});
  Watcher& w = start();
  cycle();  // the baseline
  EXPECT_EQ(key_status().state, KeyState::not_checked);
  check_key_when_due(w);
  EXPECT_EQ(key_status().state, KeyState::refused);
  EXPECT_EQ(key_calls(), 1u);
  check_key_when_due(w);  // not due again so soon
  EXPECT_EQ(key_calls(), 1u);

  // The checklist's key line and the headline say the same, never a tick.
  SendingFacts facts;
  facts.api_key_set = true;
  facts.company_loaded = true;
  facts.tally_reachable = true;
  facts.key = key_status();
  const ordered_json sending = sending_json(facts);
  bool key_line = false;
  for (const ordered_json& item : sending["checklist"]) {
    if (!item["item"].get<std::string>().starts_with("API key")) continue;
    EXPECT_FALSE(key_line) << "one line for the key";
    key_line = true;
    EXPECT_FALSE(item["done"].get<bool>());
    EXPECT_EQ(item["need"], "blocks sending");
    EXPECT_EQ(item["item"],
              "API key refused by the platform (HTTP 401: Invalid API key) - check it in Settings");
  }
  EXPECT_TRUE(key_line);
  EXPECT_EQ(sending["headline"]["text"], "The platform refused the API key - check it in Settings");

  // A voucher sent meanwhile is refused; the clerk reads the message.
  set_vouchers({sim_voucher("ZRC-1")});
  cycle(5);
  EXPECT_EQ(entry("ZRC-1").value("error", ""), "The platform refused the invoice: Invalid API key");

  // The key put right on the platform's side: asked again once due, and
  // the voucher goes out at its retry.
  platform.set_api_keys({KEY, "wrong-key"});
  now += KEY_REFUSED_RETRY_SECONDS;
  check_key_when_due(w);
  EXPECT_EQ(key_status().state, KeyState::accepted);
  cycle(60);
  EXPECT_TRUE(entry("ZRC-1").value("ok", false)) << entry("ZRC-1").dump();
}

TEST_F(KeyCheckTest, ATransmissionRefusedForTheKeyTurnsAnAcceptedKeyRefused) {
  set_vouchers({});
  Watcher& w = start();
  cycle();
  check_key_when_due(w);
  ASSERT_EQ(key_status().state, KeyState::accepted);
  // The key is withdrawn on the platform after the start.
  platform.set_api_keys({"another"});
  set_vouchers({sim_voucher("ZRC-2")});
  cycle(5);
  EXPECT_EQ(key_status().state, KeyState::refused);
  EXPECT_EQ(key_status().http_status, 401);
  EXPECT_EQ(entry("ZRC-2").value("error", ""), "The platform refused the invoice: Invalid API key");
  // And the seller's details missing only advise: invoices went out without.
  SendingFacts facts;
  facts.seller_known = false;
  bool advised = false;
  const ordered_json advice = sending_json(facts);
  for (const ordered_json& item : advice["checklist"])
    if (item["item"] == "Your company's address and details (Customers)") advised = item["need"] == "advised";
  EXPECT_TRUE(advised);
}

TEST(KeyCheckWords, ThePageShowsTheKeyAsThePlatformJudgedIt) {
  DashboardData data;
  data.api_key_set = true;
  KeyCheck accepted;
  accepted.state = KeyState::accepted;
  data.api_key_words = key_words(accepted);
  const std::string page = render_dashboard(data);
  EXPECT_NE(page.find("<th>API key</th><td>API key accepted</td>"), std::string::npos);
  KeyCheck waiting;
  data.api_key_words = key_words(waiting);
  EXPECT_NE(render_dashboard(data).find("<th>API key</th><td>API key stored, not checked yet</td>"),
            std::string::npos);
}

}  // namespace
}  // namespace tally_agent
