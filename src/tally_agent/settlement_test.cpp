// Transmissions of unknown outcome settled through the platform's
// transaction list: only this company's voucher of this type and number,
// recorded since the transmission, confirms one; "not found" only from a
// page that provably covers the transmission.
#include "tally_agent/settlement.h"

#include "tally_agent/agent_test_fixture.h"
#include "tally_agent/held_list.h"

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

using namespace testing_fixture;
using platform_sim::Fault;

class SettlementTest : public AgentTest {
 protected:
  // ZRC-0001 transmitted at 2026-06-01T00:00:05Z; `fault` spoils the reply.
  void interrupt(Fault fault = Fault::close_connection()) {
    set_vouchers({});
    start();
    cycle();
    platform.set_fault("/invoices", fault);
    set_vouchers({sim_voucher("ZRC-0001")});
    cycle(5);
    platform.clear_faults();
    ASSERT_TRUE(is_interrupted(entry("ZRC-0001"))) << entry("ZRC-0001");
  }

  void settle(double seconds_later) {
    now += seconds_later;
    settle_interrupted(*watcher);
  }

  static ordered_json transaction(const std::string& id, const std::string& number, ordered_json created_at,
                                  const std::string& company = COMPANY,
                                  const std::string& type = "OM Tax Invoice") {
    return {
        {"id", id},
        {"created_at", std::move(created_at)},
        {"status", "accepted"},
        {"metadata",
         {{"source_company", company}, {"source_voucher_type", type}, {"source_voucher_number", number}}}};
  }

  // Another company's or voucher's transactions from before and well after
  // the transmission: a page that reaches past it both ways.
  void covering_page() {
    platform.add_transaction(transaction("txn-old", "ZRC-0000", "2026-05-31T23:00:00Z"));
    platform.add_transaction(transaction("txn-new", "ZRC-0002", "2026-06-01T00:20:00Z"));
  }

  bool shown_missing_now() { return shown_missing(entry("ZRC-0001")); }
  std::size_t list_requests() { return platform.requests_to("/transactions").size(); }
};

TEST_F(SettlementTest, TheStoredInvoiceBecomesTheSuccessfulSendItWas) {
  interrupt(Fault::lost_after_storing());
  settle(60);
  const ordered_json e = entry("ZRC-0001");
  EXPECT_EQ(e["ok"], true);
  EXPECT_EQ(e["transaction_id"], "txn-000001");
  EXPECT_EQ(e["note"], CONFIRMED_NOTE);
  EXPECT_FALSE(e.contains(OUTCOME_FIELD));
  EXPECT_EQ(status().sent, 1);
  EXPECT_EQ(status().recent[0], e);
  EXPECT_EQ(list_requests(), 1u);

  // Settled for good: nothing more is asked, nothing is sent.
  settle(3600);
  cycle(3600);
  EXPECT_EQ(list_requests(), 1u);
  EXPECT_EQ(submissions("ZRC-0001"), 1);
}

TEST_F(SettlementTest, OnlyThisVouchersTransactionSinceTheTransmissionConfirmsIt) {
  struct Case {
    const char* what;
    ordered_json listed;
  };
  const std::vector<Case> cases = {
      {"another company",
       transaction("txn-2025-0451", "ZRC-0001", "2026-06-01T00:00:06Z", "Other Trading LLC")},
      {"another voucher type",
       transaction("t-1", "ZRC-0001", "2026-06-01T00:00:06Z", COMPANY, "Credit Note")},
      {"an earlier year", transaction("txn-2025-0451", "ZRC-0001", "2025-12-20T10:00:00Z")},
      {"no id",
       [] {
         ordered_json t = transaction("", "ZRC-0001", "2026-06-01T00:00:06Z");
         t.erase("id");
         return t;
       }()},
      {"an id of 12 MB", transaction(std::string(12 * 1024 * 1024, 'x'), "ZRC-0001", "2026-06-01T00:00:06Z")},
      {"an unreadable time", transaction("t-2", "ZRC-0001", "yesterday")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remove_state();
    platform.clear_transactions();
    interrupt();
    platform.add_transaction(c.listed);
    settle(60);
    EXPECT_TRUE(is_interrupted(entry("ZRC-0001"))) << entry("ZRC-0001").dump().substr(0, 300);
    EXPECT_EQ(status().sent, 0);
  }
}

// A numeric id longer than any integer keeps its digits.
TEST_F(SettlementTest, ANumericIdIsKeptAsItsDigits) {
  interrupt();
  platform.set_fault("/transactions",
                     Fault::reply(200, R"({"transactions": [{"id": 123456789012345678901234567890,
      "created_at": "2026-06-01T00:00:06Z", "metadata": {"source_company": "Qalvo Oman SPC",
      "source_voucher_type": "OM Tax Invoice", "source_voucher_number": "ZRC-0001"}}]})",
                                  "application/json"));
  settle(60);
  EXPECT_EQ(entry("ZRC-0001")["transaction_id"], "123456789012345678901234567890");
}

TEST_F(SettlementTest, NotFoundOnlyFromAPageThatCoversTheTransmissionTenMinutesOn) {
  interrupt();
  covering_page();
  settle(60);
  EXPECT_FALSE(shown_missing_now());
  EXPECT_TRUE(snapshot(*watcher).held.at(0)["action"].get<std::string>().empty()) << "no Send again yet";
  settle(30);  // within the minute: not asked again
  EXPECT_EQ(list_requests(), 1u);
  settle(600);
  const ordered_json e = entry("ZRC-0001");
  EXPECT_EQ(e["error"], NOT_FOUND_TEXT);
  EXPECT_TRUE(is_interrupted(e));
  EXPECT_TRUE(shown_missing(e));
  EXPECT_EQ(status().recent[0], e);
  EXPECT_EQ(snapshot(*watcher).held.at(0)["action"], ACTION_SEND_AGAIN);
  cycle(3600);
  EXPECT_EQ(submissions("ZRC-0001"), 1) << "only the clerk sends it again";
}

// Pages seen misleading about how far back they reach: never "not found".
TEST_F(SettlementTest, MisleadingPagesGiveNoVerdict) {
  struct Case {
    const char* what;
    std::vector<ordered_json> listed;
  };
  // Ten and twenty-five minutes after the transmission, in the forms seen.
  const std::vector<Case> cases = {
      {"offsets",
       {transaction("a", "X-1", "2026-05-31T19:10:05-05:00"),
        transaction("b", "X-2", "2026-05-31T19:25:05-05:00")}},
      {"a blank for T",
       {transaction("a", "X-1", "2026-06-01 00:10:05"), transaction("b", "X-2", "2026-06-01 00:25:05")}},
      {"epoch seconds", {transaction("a", "X-1", START + 605), transaction("b", "X-2", START + 1505)}},
      {"nothing after the transmission", {transaction("a", "X-1", "2026-05-31T20:00:00Z")}},
      {"a time that cannot be read",
       {transaction("a", "X-1", "2026-05-31T20:00:00Z"), transaction("b", "X-2", "later"),
        transaction("c", "X-3", "2026-06-01T01:00:00Z")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remove_state();
    platform.clear_transactions();
    interrupt();
    for (const ordered_json& t : c.listed) platform.add_transaction(t);
    settle(3600);
    EXPECT_FALSE(shown_missing_now());
    EXPECT_EQ(entry("ZRC-0001")["error"], INTERRUPTED_TEXT);
  }
}

// A page ordered oldest first holds the oldest transactions: the invoice
// the platform stored since is not on it, and the page proves nothing.
TEST_F(SettlementTest, AnOldestFirstPageGivesNoVerdict) {
  for (int i = 0; i < 200; ++i)
    platform.add_transaction(
        transaction("old-" + std::to_string(i), "X-" + std::to_string(i), START - 86400 + i));
  platform.set_list_shape(platform_sim::ListShape::oldest_first);
  interrupt(Fault::lost_after_storing());
  settle(3600);
  EXPECT_TRUE(is_interrupted(entry("ZRC-0001")));
  EXPECT_FALSE(shown_missing_now());
}

TEST_F(SettlementTest, NothingIsAskedWithoutAHeldEntryOrAKey) {
  set_vouchers({});
  start();
  cycle();
  set_vouchers({sim_voucher("ZRC-0001")});
  cycle(60);
  settle(60);
  EXPECT_EQ(list_requests(), 0u);

  platform.set_fault("/invoices", Fault::close_connection());
  set_vouchers({sim_voucher("ZRC-0001"), sim_voucher("ZRC-0002")});
  cycle(60);
  key = "";
  settle(60);
  EXPECT_EQ(list_requests(), 0u);
  EXPECT_TRUE(is_interrupted(entry("ZRC-0002")));
}

// The watcher never waits for the list: a new voucher goes out while a
// held one waits to be settled.
TEST_F(SettlementTest, TheWatcherNeverAsksTheList) {
  interrupt();
  platform.set_fault("/transactions", Fault::delay(30));
  set_vouchers({sim_voucher("ZRC-0001"), sim_voucher("ZRC-0002")});
  cycle(60);
  cycle(60);
  EXPECT_EQ(entry("ZRC-0002")["ok"], true);
  EXPECT_EQ(list_requests(), 0u);
}

}  // namespace
}  // namespace tally_agent
