// What a clerk reads of a held voucher: since when it waits, across
// retries and restarts, and its state in the same plain words on the page,
// in /watch and in the history.
#include "tally_agent/agent_test_fixture.h"
#include "tally_agent/held_list.h"
#include "tally_agent/history_words.h"
#include "tally_agent/status_page.h"

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

using testing_fixture::AgentTest;
using testing_fixture::sim_voucher;

class HeldWordsTest : public AgentTest {
 protected:
  ordered_json held_row(const std::string& number) {
    std::lock_guard lock(watcher->_state_lock);
    for (const ordered_json& row : held_vouchers(watcher->state))
      if (row.value("voucher", "") == number) return row;
    return nullptr;
  }
};

TEST_F(HeldWordsTest, SinceIsWhenTheVoucherWasFirstHeldAcrossRetriesAndRestarts) {
  ordered_json voucher = sim_voucher("ZRC-7");
  voucher["items"][0]["qty"] = "10 Qlv";  // a unit nobody knows: held by the checks
  set_vouchers({});
  start();
  cycle();
  set_vouchers({voucher});
  cycle(5);
  const std::string first = entry("ZRC-7").value("at", "");
  ASSERT_EQ(held_row("ZRC-7").value("since", ""), first);

  for (int i = 0; i < 200 && entry("ZRC-7").value("attempts", 0) < 3; ++i) cycle(60);
  ASSERT_GE(entry("ZRC-7").value("attempts", 0), 3);
  EXPECT_GT(entry("ZRC-7").value("at", ""), first);
  EXPECT_EQ(held_row("ZRC-7").value("since", ""), first);

  // A restart reads the state from its database.
  start();
  EXPECT_EQ(held_row("ZRC-7").value("since", ""), first);
  cycle(3600);
  EXPECT_EQ(held_row("ZRC-7").value("since", ""), first);
}

TEST_F(HeldWordsTest, EveryPlaceSaysTheStateInTheHistorysWordsNeverTheInternalOnes) {
  ordered_json voucher = sim_voucher("ZRC-8");
  voucher["items"][0]["qty"] = "10 Qlv";
  set_vouchers({});
  Watcher& w = start();
  cycle();
  set_vouchers({voucher, sim_voucher("ZRC-9")});
  cycle(5);

  const ordered_json row = held_row("ZRC-8");
  EXPECT_EQ(row.value("result", ""), "Not sent - needs correcting");
  EXPECT_EQ(row.value("result", ""), history_words(history_result(entry("ZRC-8")).code));

  const WatchSnapshot snap = snapshot(w);
  DashboardData data;
  data.held = snap.held;
  data.held_total = snap.held_total;
  data.recent = snap.status.recent;
  const std::string page = render_dashboard(data);
  EXPECT_NE(page.find("Not sent - needs correcting"), std::string::npos);
  EXPECT_NE(page.find("<td>ZRC-9</td><td>Sent</td>"), std::string::npos);
  for (const char* internal : {">precheck<", ">send<", ">duplicate-number<", "Stopped at"})
    EXPECT_EQ(page.find(internal), std::string::npos) << internal;
}

}  // namespace
}  // namespace tally_agent
