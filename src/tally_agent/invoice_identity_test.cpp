// One invoice number, one invoice: vouchers that share a number with a sent
// invoice are held, never transmitted, and the clerk sees why until the
// voucher is renumbered or the notice dismissed.
#include "tally_agent/invoice_identity.h"

#include "tally_agent/agent_test_fixture.h"
#include "tally_agent/held_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tally_agent {
namespace {

using namespace testing_fixture;
using testing::HasSubstr;

class InvoiceIdentityTest : public AgentTest {
 protected:
  // ZRC-0001 (100.000, 2026-06-01) sent as txn-000001 on 2026-06-01.
  void sent_first() {
    set_vouchers({});
    start();
    cycle();
    set_vouchers({sim_voucher("ZRC-0001")});
    cycle(5);
    ASSERT_EQ(entry("ZRC-0001")["ok"], true);
  }

  static ordered_json dated(ordered_json voucher, const std::string& date) {
    voucher["date"] = date;
    return voucher;
  }

  ordered_json held() { return snapshot(*watcher).held; }

  // A restarted agent: its held list comes from the state file alone.
  void restart() {
    start();
    cycle(5);
  }
};

std::string used_by(const std::string& transaction) {
  return "invoice number ZRC-0001 was already used by the invoice sent on 2026-06-01 (" + transaction +
         ") - invoice numbers must be unique; give this voucher a new number in TallyPrime (for example with "
         "the year in the prefix)";
}
const std::string USED_BY_FIRST = used_by("txn-000001");

// The numbering restarted with the year: the same number, the same customer
// and amount, another day (here an earlier one: no voucher waits for a day
// to come). Also a voucher of another type under a number
// already sent (the type changed in TallyPrime, or two types share a prefix).
TEST_F(InvoiceIdentityTest, ANumberAlreadySentIsHeldNeverTransmitted) {
  struct Case {
    const char* what;
    ordered_json voucher;
  };
  const std::vector<Case> cases = {
      {"next year's ZRC-0001 with last year's contents", dated(sim_voucher("ZRC-0001"), "20260115")},
      {"the voucher's type changed after sending", sim_voucher("ZRC-0001", "100.000", BUYER, "Sales")},
      {"another sales type numbered alike",
       dated(sim_voucher("ZRC-0001", "40.000", BUYER, "Sales"), "20260602")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remove_state();
    platform.clear_transactions();
    platform.clear_requests();
    sent_first();
    set_vouchers({c.voucher});
    cycle(60);
    cycle(3600);
    EXPECT_EQ(platform.requests_to("/invoices").size(), 1u);
    restart();
    const ordered_json rows = held();
    ASSERT_EQ(rows.size(), 1u) << rows;
    EXPECT_EQ(rows[0]["voucher"], "ZRC-0001");
    EXPECT_EQ(rows[0]["type"], c.voucher["type"]);
    EXPECT_EQ(rows[0]["stage"], NUMBER_USED_STAGE);
    const std::string first = entry("ZRC-0001")["transaction_id"];
    EXPECT_EQ(rows[0]["message"], used_by(first)) << "the sent invoice's record stays";
    EXPECT_EQ(rows[0]["action"], "dismiss");
    EXPECT_EQ(platform.requests_to("/invoices").size(), 1u);
  }
}

TEST_F(InvoiceIdentityTest, RenumberedTheHeldVoucherIsSentAndItsRowGoes) {
  sent_first();
  // The invoice sent stays in the books: gone, it would ask for a credit note.
  const ordered_json next_year = dated(sim_voucher("ZRC-0001"), "20260115");
  set_vouchers({sim_voucher("ZRC-0001"), next_year});
  cycle(60);
  ASSERT_EQ(held().size(), 1u);

  ordered_json renumbered = next_year;
  renumbered["number"] = "ZRC-27-0001";
  set_vouchers({sim_voucher("ZRC-0001"), renumbered});
  cycle(60);
  EXPECT_TRUE(held().empty()) << held();
  EXPECT_EQ(submissions("ZRC-27-0001"), 1);
  EXPECT_EQ(submissions("ZRC-0001"), 1);
}

TEST_F(InvoiceIdentityTest, DismissedHoldStaysQuietAcrossRestarts) {
  sent_first();
  set_vouchers({dated(sim_voucher("ZRC-0001"), "20260115")});
  cycle(60);
  const std::string id = held().at(0)["id"];
  {
    std::lock_guard lock(watcher->_state_lock);
    ASSERT_TRUE(dismiss_held(watcher->state, id));
    ASSERT_FALSE(dismiss_held(watcher->state, id));
    save_state(*watcher);
  }
  restart();
  cycle(3600);
  EXPECT_TRUE(held().empty()) << held();
  EXPECT_EQ(submissions("ZRC-0001"), 1);
}

// Two vouchers of one type and number in one register (manual numbering):
// one invoice; the other waits, also after a restart.
TEST_F(InvoiceIdentityTest, TwinsSendOneNumberOnce) {
  set_vouchers({});
  start();
  cycle();
  set_vouchers({sim_voucher("ZRC-0009", "100.000"), dated(sim_voucher("ZRC-0009", "250.000"), "20260602")});
  cycle(5);
  cycle(60);
  restart();
  EXPECT_EQ(submissions("ZRC-0009"), 1);
  EXPECT_EQ(entry("ZRC-0009")["fingerprint"], "Al Noor Trading LLC|1|100.000");
  const ordered_json rows = held();
  ASSERT_EQ(rows.size(), 1u) << rows;
  EXPECT_THAT(rows[0]["message"].get<std::string>(), HasSubstr("was already used by the invoice sent on"));
}

// Edited after it was sent: the platform keeps what was sent. Told once per
// new content; put back as it was sent, or dismissed, the row goes.
TEST_F(InvoiceIdentityTest, ChangedAfterSendingIsToldApartFromAReusedNumber) {
  sent_first();
  auto changed_rows = [&] {
    std::vector<std::string> found;
    for (const ordered_json& row : held())
      if (row["stage"] == CHANGED_STAGE) found.push_back(row["message"]);
    return found;
  };
  const std::string told =
      "ZRC-0001 was changed in TallyPrime after it was sent; the platform keeps the version sent on "
      "2026-06-01 - "
      "if the change matters, issue a credit note and a new invoice";
  struct Step {
    const char* amount;
    bool row;
  };
  for (const Step& step : std::vector<Step>{{"200.000", true}, {"300.000", true}, {"100.000", false}}) {
    SCOPED_TRACE(step.amount);
    set_vouchers({sim_voucher("ZRC-0001", step.amount)});
    cycle(60);
    EXPECT_EQ(changed_rows(), step.row ? std::vector<std::string>{told} : std::vector<std::string>{});
  }
  EXPECT_EQ(status().recent[0]["error"], told);

  set_vouchers({sim_voucher("ZRC-0001", "400.000")});
  cycle(60);
  const std::string id = held().at(0)["id"];
  {
    std::lock_guard lock(watcher->_state_lock);
    ASSERT_TRUE(dismiss_held(watcher->state, id));
    save_state(*watcher);
  }
  restart();
  EXPECT_TRUE(changed_rows().empty());
  set_vouchers({sim_voucher("ZRC-0001", "500.000")});
  cycle(60);
  EXPECT_EQ(changed_rows().size(), 1u) << "a new change is told again";
  EXPECT_EQ(submissions("ZRC-0001"), 1);
  EXPECT_EQ(status().failed, 0);
}

// A send recorded before dates were kept: its voucher, still unchanged,
// gives it the date, so next year's number is told apart from it.
TEST_F(InvoiceIdentityTest, SendWithoutADateLearnsItFromItsVoucher) {
  write_earlier_state(R"({"seen": {"OM Tax Invoice|ZRC-0001": {
      "voucher": "ZRC-0001", "type": "OM Tax Invoice", "at": "2026-06-01T00:00:05Z", "ok": true,
      "stage": "send", "http_status": 202, "transaction_id": "txn-000001", "error": "", "attempts": 1,
      "fingerprint": "Al Noor Trading LLC|1|100.000"}}, "baselined": true, "accounting_baselined": true})");
  set_vouchers({sim_voucher("ZRC-0001")});
  start();
  cycle();
  EXPECT_EQ(entry("ZRC-0001")["date"], "20260601");
  EXPECT_TRUE(held().empty());
  set_vouchers({dated(sim_voucher("ZRC-0001"), "20260115")});
  cycle(60);
  ASSERT_EQ(held().size(), 1u);
  EXPECT_EQ(held()[0]["message"], USED_BY_FIRST);
  EXPECT_TRUE(platform.requests_to("/invoices").empty());
}

}  // namespace
}  // namespace tally_agent
