// Keys, fingerprints and the state file of earlier versions on their own.
#include "tally_agent/agent_state.h"

#include "test_support.h"

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

tally_connector::Voucher with_amounts(std::vector<std::string> amounts) {
  tally_connector::Voucher v;
  v.party = "Al Noor";
  for (const std::string& amount : amounts) {
    tally_connector::VoucherLine line;
    line.amount = support::Decimal::from_text(amount);
    v.lines.push_back(line);
  }
  return v;
}

TEST(Fingerprint, SumsExactlyWithThePlacesOfTheMostPreciseLine) {
  struct Case {
    std::vector<std::string> amounts;
    std::string fingerprint;
  };
  const std::vector<Case> cases = {
      {{"100.5", "20.25"}, "Al Noor|2|120.75"}, {{"100.00", "50"}, "Al Noor|2|150.00"},
      {{"10", "-2.50"}, "Al Noor|2|7.50"},      {{}, "Al Noor|0|0"},
      {{"0.1", "0.2"}, "Al Noor|2|0.3"},        {{"-5.000"}, "Al Noor|1|-5.000"},
  };
  for (const Case& c : cases) EXPECT_EQ(_fingerprint(with_amounts(c.amounts)), c.fingerprint);
}

// The held list reads only the entries that may be held: the index must
// follow every store and every entry given up before them.
TEST(AgentState, KnowsTheEntriesTheHeldListShowsWithoutWalkingTheRest) {
  AgentState state;
  state.store("a", {{"baseline", true}});
  state.store("b", {{"ok", false}, {"stage", "validate"}});
  state.store("c", {{"ok", true}, {"voucher", "ZRC-3"}});
  state.store("d", {{"detected_only", true}, {"stage", "detected"}});
  EXPECT_EQ(state.listed_keys(), (std::vector<std::string>{"b", "d"}));

  state.restore("a", std::nullopt);  // the others move up a place
  state.store("c", {{"ok", true}, {"voucher", "ZRC-3"}, {GONE_FIELD, "ZRC-3 was sent but ..."}});
  state.store("b", {{"ok", true}, {"voucher", "ZRC-2"}});
  EXPECT_EQ(state.listed_keys(), (std::vector<std::string>{"c", "d"}));

  const AgentState loaded(state.document());
  EXPECT_EQ(loaded.listed_keys(), state.listed_keys());
}

TEST(AgentStateFile, MissingFileIsAFirstRunAndAnUnreadableOneIsTriedAgainFirst) {
  testing_support::TempDir dir;
  int pauses = 0;
  auto sleep = [&](double) { ++pauses; };
  LoadedState fresh = load_state_file(
      dir / "agent_state.json", [] { return 0.0; }, sleep);
  EXPECT_FALSE(fresh.note);
  EXPECT_EQ(fresh.state.size(), 0u);
  EXPECT_EQ(pauses, 0);

  // Unreadable: a folder where the file should be.
  std::filesystem::create_directory(dir / "agent_state.json");
  LoadedState bad = load_state_file(
      dir / "agent_state.json", [] { return 86400.0; }, sleep);
  EXPECT_GT(pauses, 2);
  ASSERT_TRUE(bad.note);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "agent_state.json.bad-19700102T000000Z"));
  EXPECT_FALSE(std::filesystem::exists(dir / "agent_state.json"));
}

}  // namespace
}  // namespace tally_agent
