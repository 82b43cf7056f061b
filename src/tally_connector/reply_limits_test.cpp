// The bounds on register replies, over loopback against the simulator: one
// voucher too large to hold fails alone, a reply too large fails the read.
#include "support/http_client.h"
#include "tally_connector/tally_gateway.h"
#include "tally_sim/tally_sim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace tally_connector {
namespace {

using tally_sim::Fault;
using tally_sim::RequestKind;
using testing::HasSubstr;

constexpr std::size_t MB = 1024u * 1024;

tally_sim::ordered_json dataset() {
  return tally_sim::ordered_json::parse(R"({
    "companies": [{
      "name": "A & B LLC", "vatin": "OM1100223344", "country": "Oman", "address": ["Muscat"],
      "ledgers": [{"name": "Al Noor", "parent": "Sundry Debtors"}, {"name": "Output VAT 5%", "parent": "Duties & Taxes"},
                  {"name": "Sales", "parent": "Sales Accounts"}],
      "vouchers": [
        {"number": "ZRC-0001", "type": "OM Tax Invoice", "date": "20260301", "party": "Al Noor",
         "items": [{"name": "Cement", "qty": "10 Nos", "amount": "100.000"}],
         "ledgers": [{"name": "Al Noor", "amount": "-105.000"}, {"name": "Output VAT 5%", "amount": "5.000"}]},
        {"number": "ZRC-0042", "type": "OM Tax Invoice", "date": "20260302", "party": "Al Noor",
         "items": [{"name": "Rebar", "qty": "2 Nos", "amount": "40.000"}],
         "ledgers": [{"name": "Al Noor", "amount": "-42.000"}, {"name": "Output VAT 5%", "amount": "2.000"}]},
        {"number": "JV-7", "type": "Journal", "date": "20260303", "party": "Al Noor",
         "ledgers": [{"name": "Al Noor", "amount": "-5.000"}, {"name": "Sales", "amount": "5.000"}]},
        {"number": "ZRC-0043", "type": "OM Tax Invoice", "date": "20260304", "party": "Al Noor",
         "items": [{"name": "Tiles", "qty": "5 Nos", "amount": "75.000"}],
         "ledgers": [{"name": "Al Noor", "amount": "-78.750"}, {"name": "Output VAT 5%", "amount": "3.750"}]}
      ]
    }]
  })");
}

class ReplyLimits : public testing::Test {
 protected:
  void SetUp() override { sim.start(); }
  TallyGateway gateway() {
    TallyGateway g = make_gateway(sim.url(), "A & B LLC");
    g.request_timeout = 10;
    g.today = [] { return std::chrono::year{2026} / 6 / 15; };
    return g;
  }
  tally_sim::TallySim sim{dataset()};
};

std::vector<std::string> numbers(const std::vector<Voucher>& vouchers) {
  std::vector<std::string> out;
  for (const Voucher& v : vouchers) out.push_back(v.number);
  return out;
}

// The register or the read of what changed, as the fault's kind says.
VoucherRegisterRead read_of(RequestKind kind, const TallyGateway& g) {
  return kind == RequestKind::Vouchers ? read_voucher_register(g) : read_vouchers_altered_after(g, 0);
}

TEST_F(ReplyLimits, AVoucherLargerThanTheLimitFailsAloneAndTheOthersAreRead) {
  const VoucherRegisterRead clean = read_voucher_register(gateway());
  ASSERT_EQ(numbers(clean.vouchers), (std::vector<std::string>{"ZRC-0001", "ZRC-0042", "ZRC-0043"}));
  for (RequestKind kind : {RequestKind::Vouchers, RequestKind::AlteredVouchers}) {
    SCOPED_TRACE(tally_sim::to_string(kind));
    sim.set_fault(
        kind,
        {.type = Fault::Type::LargeVoucher, .size_bytes = VOUCHER_SIZE_LIMIT + MB, .voucher = "ZRC-0042"});
    const VoucherRegisterRead read = read_of(kind, gateway());
    sim.clear_faults();
    ASSERT_FALSE(read.parse_error) << *read.parse_error;
    EXPECT_EQ(read.vouchers, (std::vector<Voucher>{clean.vouchers[0], clean.vouchers[2]}));
    ASSERT_EQ(read.unreadable.size(), 1u);
    EXPECT_EQ(read.unreadable[0].number, "ZRC-0042");
    EXPECT_EQ(read.unreadable[0].vtype, "OM Tax Invoice");
    EXPECT_EQ(read.unreadable[0].master_id, clean.vouchers[1].master_id);
    EXPECT_THAT(read.unreadable[0].error,
                HasSubstr("voucher ZRC-0042 is larger than 4 MB in TallyPrime's reply - "));
    EXPECT_EQ(read.highest_alter_id, clean.highest_alter_id);
    EXPECT_GT(read.largest_reply_bytes, VOUCHER_SIZE_LIMIT);
  }
}

TEST_F(ReplyLimits, ALargeVoucherThatIsNoSaleIsLeftOutAsSuch) {
  sim.set_fault(RequestKind::Vouchers,
                {.type = Fault::Type::LargeVoucher, .size_bytes = VOUCHER_SIZE_LIMIT, .voucher = "JV-7"});
  const VoucherRegisterRead read = read_voucher_register(gateway());
  EXPECT_EQ(numbers(read.vouchers), (std::vector<std::string>{"ZRC-0001", "ZRC-0042", "ZRC-0043"}));
  EXPECT_TRUE(read.unreadable.empty());
  ASSERT_EQ(read.left_out.size(), 1u);
  EXPECT_EQ(read.left_out[0].number, "JV-7");
}

TEST_F(ReplyLimits, ALargeVoucherWhoseNumberCameTooLateFailsTheRead) {
  // Dropped unnamed, it would look deleted: the read is unreadable instead.
  sim.set_fault(RequestKind::Vouchers, {.type = Fault::Type::LargeVoucher,
                                        .size_bytes = VOUCHER_SIZE_LIMIT + MB,
                                        .voucher = "ZRC-0042",
                                        .ahead_of_number = true});
  const VoucherRegisterRead read = read_voucher_register(gateway());
  ASSERT_TRUE(read.parse_error);
  EXPECT_THAT(*read.parse_error,
              HasSubstr("a voucher larger than 4 MB whose number is not in its first 4 MB"));
  EXPECT_TRUE(read.vouchers.empty());
  EXPECT_TRUE(read.unreadable.empty());
  EXPECT_TRUE(read_voucher_register_by_month(gateway()).parse_error);
}

TEST_F(ReplyLimits, AnEndlessVoucherEndsTheReadAtTheReplyLimit) {
  sim.set_fault(RequestKind::Vouchers,
                {.type = Fault::Type::LargeVoucher, .size_bytes = 0, .voucher = "ZRC-0042"});
  TallyGateway g = gateway();
  g.register_reply_limit = 12 * MB;
  try {
    read_voucher_register(g);
    ADD_FAILURE() << "an endless reply was read";
  } catch (const support::HttpTransportError& e) {
    EXPECT_THAT(e.what(), HasSubstr("TallyPrime's register reply is larger than 12 MB"));
    EXPECT_THAT(e.what(), HasSubstr("(voucher ZRC-0042 in it is larger than 4 MB)"));
  }
  // The simulator let go of the reply: the next read is answered.
  sim.clear_faults();
  EXPECT_EQ(read_voucher_register(g).vouchers.size(), 3u);
}

TEST_F(ReplyLimits, AReplyPastTheLimitFailsTheReadAndNoneOfItIsTaken) {
  // Padding is counted as text; TallyPrime's UTF-16 reply is twice as long.
  struct Case {
    std::size_t padding;
    std::size_t limit;
    bool fails;
  };
  for (const Case& c : {Case{2 * MB, 1 * MB, true}, Case{2 * MB, 6 * MB, false}, Case{0, 8 * MB, true}}) {
    SCOPED_TRACE(std::to_string(c.padding) + " of padding, limit " + std::to_string(c.limit));
    for (RequestKind kind : {RequestKind::Vouchers, RequestKind::AlteredVouchers})
      sim.set_fault(kind, {.type = Fault::Type::PaddedReply, .size_bytes = c.padding});
    TallyGateway g = gateway();
    g.register_reply_limit = c.limit;
    if (c.fails) {
      EXPECT_THAT([&] { read_voucher_register(g); },
                  testing::ThrowsMessage<support::HttpTransportError>(HasSubstr(
                      "TallyPrime's register reply is larger than " + std::to_string(c.limit / MB) + " MB")));
      EXPECT_THROW(read_voucher_register_by_month(g), support::HttpTransportError);
      EXPECT_THROW(read_vouchers_altered_after(g, 0), support::HttpTransportError);
    } else {
      EXPECT_EQ(read_voucher_register(g).vouchers.size(), 3u);
    }
  }
}

TEST_F(ReplyLimits, AReplyDeclaredLongerThanTheLimitIsRefusedBeforeItIsRead) {
  TallyGateway g = gateway();
  g.register_reply_limit = 1000;
  EXPECT_THAT([&] { read_voucher_register(g); },
              testing::ThrowsMessage<support::HttpTransportError>(
                  HasSubstr("TallyPrime's register reply is larger than 1000 bytes")));
}

TEST(RegisterReplyLimit, TenTimesTheLastFullReadAndNeverBelowTheFloor) {
  EXPECT_EQ(register_reply_limit_after(0), REGISTER_REPLY_FLOOR);
  EXPECT_EQ(register_reply_limit_after(25 * MB), REGISTER_REPLY_FLOOR);
  EXPECT_EQ(register_reply_limit_after(30 * MB), 300 * MB);
  EXPECT_EQ(register_reply_limit_after(std::numeric_limits<std::size_t>::max() / 2),
            std::numeric_limits<std::size_t>::max());
}

}  // namespace
}  // namespace tally_connector
