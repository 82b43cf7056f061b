// Interrupted transmissions settled through the platform's transaction
// list: found, not found, and a list too short to tell.
#include "tally_agent/settlement.h"

#include "tally_agent/agent_test_fixture.h"

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

using namespace testing_fixture;
using platform_sim::Fault;

class SettlementTest : public AgentTest {
 protected:
  // ZRC-0001 transmitted at START + 5 with its reply lost.
  void interrupt() {
    set_vouchers({});
    start();
    cycle();
    platform.set_fault("/invoices", Fault::close_connection());
    set_vouchers({sim_voucher("ZRC-0001")});
    cycle(5);
    platform.clear_faults();
    ASSERT_TRUE(is_interrupted(entry("ZRC-0001"))) << entry("ZRC-0001");
  }

  void add_transaction(const std::string& id, const std::string& number, const std::string& created_at) {
    platform.add_transaction({{"id", id},
                              {"created_at", created_at},
                              {"status", "accepted"},
                              {"metadata", {{"source_voucher_number", number}}}});
  }

  std::size_t list_requests() { return platform.requests_to("/transactions").size(); }
};

TEST_F(SettlementTest, FoundInTheListBecomesTheSuccessfulSend) {
  interrupt();
  add_transaction("txn-000041", "ZRC-0001", "2026-06-01T00:00:05Z");
  add_transaction("txn-000042", "ZRC-0002", "2026-06-01T00:00:06Z");
  cycle(60);
  const ordered_json e = entry("ZRC-0001");
  EXPECT_EQ(e["ok"], true);
  EXPECT_EQ(e["transaction_id"], "txn-000041");
  EXPECT_EQ(e["note"], CONFIRMED_NOTE);
  EXPECT_EQ(e["attempts"], 1);
  EXPECT_EQ(status().sent, 1);
  EXPECT_EQ(status().recent[0], e);
  EXPECT_EQ(list_requests(), 1u);

  // Settled for good: nothing more is asked, nothing is sent.
  set_vouchers({sim_voucher("ZRC-0001", "300.000")});
  cycle(3600);
  EXPECT_EQ(list_requests(), 1u);
  EXPECT_EQ(submissions("ZRC-0001"), 1);
  EXPECT_EQ(entry("ZRC-0001")["ok"], true);
}

TEST_F(SettlementTest, NotFoundIsSaidOnlyWhenTheListReachesBackAndTenMinutesPassed) {
  interrupt();
  add_transaction("txn-000001", "ZRC-0000", "2026-05-31T23:00:00Z");
  cycle(60);
  EXPECT_EQ(entry("ZRC-0001")["error"], INTERRUPTED_TEXT);
  cycle(30);  // within the minute: not asked again
  EXPECT_EQ(list_requests(), 1u);
  cycle(30);
  EXPECT_EQ(list_requests(), 2u);

  cycle(600);
  const ordered_json e = entry("ZRC-0001");
  EXPECT_EQ(e["ok"], false);
  EXPECT_EQ(e["error"], NOT_FOUND_TEXT);
  EXPECT_TRUE(is_interrupted(e));
  EXPECT_EQ(status().recent[0], e);
  cycle(3600);
  EXPECT_EQ(submissions("ZRC-0001"), 1);
}

TEST_F(SettlementTest, ListTooShortToTellKeepsItHeld) {
  interrupt();
  // Everything the page holds is younger than the transmission.
  add_transaction("txn-000100", "ZRC-0100", "2026-06-01T01:00:00Z");
  for (int hour = 0; hour < 3; ++hour) cycle(3600);
  EXPECT_EQ(entry("ZRC-0001")["error"], INTERRUPTED_TEXT);
  EXPECT_EQ(submissions("ZRC-0001"), 1);
  EXPECT_EQ(list_requests(), 3u);
}

TEST_F(SettlementTest, NothingIsAskedWithoutAHeldEntryOrAKey) {
  set_vouchers({});
  start();
  cycle();
  set_vouchers({sim_voucher("ZRC-0001")});
  cycle(60);
  cycle(60);
  EXPECT_EQ(list_requests(), 0u);

  platform.set_fault("/invoices", Fault::close_connection());
  set_vouchers({sim_voucher("ZRC-0001"), sim_voucher("ZRC-0002")});
  cycle(60);
  key = "";
  cycle(60);
  EXPECT_EQ(list_requests(), 0u);
}

}  // namespace
}  // namespace tally_agent
