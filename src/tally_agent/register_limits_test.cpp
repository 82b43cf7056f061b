// What the agent makes of register replies too large to hold, over loopback:
// a voucher past the limit is held with its reason while the others go on;
// a reply past the limit fails the cycle and takes nothing of it.
#include "support/http_client.h"
#include "tally_agent/agent_test_fixture.h"
#include "tally_agent/register_reader.h"
#include "tally_agent/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tally_agent {
namespace {

using namespace testing_fixture;
using tally_sim::Fault;
using testing::HasSubstr;

constexpr std::size_t MB = 1024u * 1024;

class RegisterLimits : public AgentTest {};

TEST_F(RegisterLimits, AVoucherTooLargeToReadIsHeldAndTheOthersAreSent) {
  set_vouchers({sim_voucher("ZRC-0001")});
  start();
  cycle();
  // Both the full read and the read of what changed meet it.
  tally.set_fault(std::nullopt, {.type = Fault::Type::LargeVoucher,
                                 .size_bytes = tally_connector::VOUCHER_SIZE_LIMIT,
                                 .voucher = "ZRC-0002"});
  set_vouchers({sim_voucher("ZRC-0001"), sim_voucher("ZRC-0002"), sim_voucher("ZRC-0003")});
  cycle(5);
  EXPECT_EQ(entry("ZRC-0003")["ok"], true);
  const ordered_json held = entry("ZRC-0002");
  EXPECT_EQ(held["ok"], false);
  EXPECT_EQ(held["stage"], "read");
  EXPECT_THAT(held["error"].get<std::string>(), HasSubstr("voucher ZRC-0002 is larger than 4 MB"));
  EXPECT_EQ(status().last_error, std::nullopt);
}

TEST_F(RegisterLimits, AnEndlessVoucherFailsTheCycleAndNothingOfTheReplyIsTaken) {
  set_vouchers({sim_voucher("ZRC-0001"), sim_voucher("ZRC-0002")});
  start();
  // The floor is 256 MB; a lower bound spares the test streaming that much.
  watcher->register_follower.reply_limit = 12 * MB;
  tally.set_fault(tally_sim::RequestKind::Vouchers,
                  {.type = Fault::Type::LargeVoucher, .size_bytes = 0, .voucher = "ZRC-0002"});
  cycle();
  ASSERT_TRUE(status().last_error);
  EXPECT_THAT(*status().last_error, HasSubstr("TallyPrime's register reply is larger than 12 MB"));
  EXPECT_EQ(entry("ZRC-0001"), nullptr);  // no baseline from a part of the register

  tally.clear_faults();
  cycle(5);
  EXPECT_EQ(entry("ZRC-0001")["baseline"], true);
  EXPECT_EQ(entry("ZRC-0002")["baseline"], true);
  // Set again from the full read: ten times its largest reply, at least the floor.
  EXPECT_EQ(watcher->register_follower.reply_limit, tally_connector::REGISTER_REPLY_FLOOR);
}

TEST_F(RegisterLimits, TheFollowersLimitBoundsItsReadsNotTheSharedGateways) {
  set_vouchers({sim_voucher("ZRC-0001")});
  const SendPipeline shared = pipeline();
  tally.set_fault(tally_sim::RequestKind::Vouchers, {.type = Fault::Type::PaddedReply, .size_bytes = 2 * MB});
  RegisterFollower follower;
  follower.reply_limit = 1 * MB;
  RegisterCache cache;
  const std::optional<std::string> counter = std::to_string(tally.voucher_counter());
  EXPECT_THROW(follow_register(follower, cache, shared.gateway, counter, now, 3600),
               support::HttpTransportError);
  EXPECT_FALSE(follower.held);
  EXPECT_EQ(shared.gateway.register_reply_limit, tally_connector::REGISTER_REPLY_FLOOR);
  // The bridge's reads take the gateway's own.
  EXPECT_EQ(read_register(shared.gateway).vouchers.size(), 1u);
}

}  // namespace
}  // namespace tally_agent
