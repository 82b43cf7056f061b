/*
 * Runs resolve_buyer against a TallyPrime simulator and checks both the buyer it returns and how
 * many ledger requests that took. The fixture starts a simulator holding one company; the tests
 * build vouchers with chosen names, call the function and read the simulator's request log. A test
 * that has already caused requests clears the log before the call it wants to count. The count
 * shows which candidate ended the search.
 */
#include "tally_connector/buyer_resolution.h"

#include "tally_connector/party_directory.h"
#include "tally_sim/tally_sim.h"

#include <gtest/gtest.h>

namespace tally_connector {
namespace {

using tally_sim::Fault;
using tally_sim::RequestKind;

// Al Noor has a control character before its parent group, which must be gone when the buyer is
// read. Cash and Walk-in Ali have no VAT number; that of Gulf Trading does not start with OM and
// counts all the same.
tally_sim::ordered_json dataset() {
  return tally_sim::ordered_json::parse(R"({
    "companies": [{
      "name": "Qalvo Oman SPC", "vatin": "OM1100223344",
      "ledgers": [
        {"name": "Cash", "parent": "Cash-in-Hand"},
        {"name": "Al Noor & Sons LLC", "parent": "\u0004 Sundry Debtors", "vatin": "OM1100456789"},
        {"name": "Walk-in Ali", "parent": "Sundry Debtors"},
        {"name": "Bill To Co", "parent": "Sundry Debtors", "vatin": "OM1200000001"},
        {"name": "Gulf Trading FZE", "parent": "Sundry Debtors", "vatin": "AE100200300400003"},
        {"name": "Output VAT 5%", "parent": "Duties & Taxes"},
        {"name": "Sales", "parent": "Sales Accounts"}
      ],
      "vouchers": [
        {"number": "ZRC-0004", "type": "OM Tax Invoice", "date": "20260301", "party": "Cash",
         "party_name": "Al Noor & Sons LLC", "mailing_name": "Al Noor & Sons LLC",
         "items": [{"name": "Steel Pipe", "qty": "2 Nos", "amount": "100.000"}],
         "ledgers": [{"name": "Cash", "amount": "-105.000"}, {"name": "Output VAT 5%", "amount": "5.000"}]}
      ]
    }]
  })");
}

class ResolveBuyerTest : public testing::Test {
 protected:
  void SetUp() override { sim.start(); }
  TallyGateway gateway() {
    TallyGateway g = make_gateway(sim.url(), "Qalvo Oman SPC");
    g.request_timeout = 5;
    return g;
  }
  // The arguments stand in the order in which resolve_buyer tries them.
  static Voucher voucher(std::string party_name, std::string basic_buyer, std::string party) {
    Voucher v;
    v.number = "ZRC-1";
    v.party_name = std::move(party_name);
    v.basic_buyer = std::move(basic_buyer);
    v.party = std::move(party);
    return v;
  }
  tally_sim::TallySim sim{dataset()};
};

TEST_F(ResolveBuyerTest, CashSaleNamingARegisteredCustomerIsAStandardSale) {
  std::vector<Voucher> vouchers = get_vouchers(gateway());
  ASSERT_EQ(vouchers.size(), 1u);
  // Reading the vouchers also made requests; only those of resolve_buyer are to count.
  sim.clear_requests();
  BuyerInfo buyer = resolve_buyer(gateway(), vouchers[0]);
  EXPECT_EQ(buyer.name, "Al Noor & Sons LLC");
  EXPECT_EQ(buyer.vatin, "OM1100456789");
  EXPECT_EQ(buyer.parent, "Sundry Debtors");
  EXPECT_EQ(sim.requests_of(RequestKind::Ledgers).size(), 1u);
  // The directory is empty, so the VAT number alone makes this a standard sale.
  EXPECT_FALSE(is_b2c(PartyDirectory{}, buyer));
}

// The expected requests are the names tried, plus one when none has a VAT number: Walk-in Ali and
// Cash make 2 tries, and fetching the first again makes 3. Stranger has no ledger yet comes back
// by name, with the rest empty.
TEST_F(ResolveBuyerTest, FirstCandidateWithAVatNumberElseTheFirstNamed) {
  struct Case {
    Voucher voucher;
    BuyerInfo expected;
    size_t requests;
  } cases[] = {
      {voucher(" Walk-in Ali ", "Bill To Co", "Cash"), {"Bill To Co", "OM1200000001", "Sundry Debtors"}, 2},
      {voucher("", "  ", "Gulf Trading FZE"), {"Gulf Trading FZE", "AE100200300400003", "Sundry Debtors"}, 1},
      // Nobody with a VAT number: the first name, fetched once more.
      {voucher("Walk-in Ali", "", "Cash"), {"Walk-in Ali", "", "Sundry Debtors"}, 3},
      {voucher("", "Stranger", "Cash"), {"Stranger", "", ""}, 3},
      // Equal names are not merged: each is fetched.
      {voucher("Walk-in Ali", "Walk-in Ali", "Walk-in Ali"), {"Walk-in Ali", "", "Sundry Debtors"}, 4},
      {voucher("Al Noor & Sons LLC", "Al Noor & Sons LLC", "Al Noor & Sons LLC"),
       {"Al Noor & Sons LLC", "OM1100456789", "Sundry Debtors"},
       1},
      // No name at all: no request.
      {voucher("", " \t", ""), {"", "", ""}, 0},
  };
  for (const auto& c : cases) {
    sim.clear_requests();
    BuyerInfo buyer = resolve_buyer(gateway(), c.voucher);
    EXPECT_EQ(buyer.name, c.expected.name) << c.expected.name;
    EXPECT_EQ(buyer.vatin, c.expected.vatin) << c.expected.name;
    EXPECT_EQ(buyer.parent, c.expected.parent) << c.expected.name;
    EXPECT_EQ(sim.requests_of(RequestKind::Ledgers).size(), c.requests) << c.expected.name;
    // Equal to the ledger count, so no other kind of request was sent.
    EXPECT_EQ(sim.requests().size(), c.requests) << c.expected.name;
  }
}

TEST_F(ResolveBuyerTest, UnparsableReplyMeansNoVatNumberAndTransportFailurePasses) {
  sim.set_fault(RequestKind::Ledgers, Fault{Fault::Type::Malformed});
  BuyerInfo buyer = resolve_buyer(gateway(), voucher("Al Noor & Sons LLC", "", "Cash"));
  EXPECT_EQ(buyer.name, "Al Noor & Sons LLC");
  EXPECT_EQ(buyer.vatin, "");
  // Two names are tried and the first is fetched again: 2 + 1.
  EXPECT_EQ(sim.requests_of(RequestKind::Ledgers).size(), 3u);

  // An HTTP error is not taken for a missing VAT number; it leaves resolve_buyer as an exception.
  sim.set_fault(RequestKind::Ledgers, Fault{Fault::Type::ErrorStatus});
  EXPECT_THROW(resolve_buyer(gateway(), voucher("Al Noor & Sons LLC", "", "Cash")), std::exception);
}

}  // namespace
}  // namespace tally_connector
