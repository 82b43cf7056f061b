// Keys, fingerprints and the state file on their own.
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

TEST(AgentStateFile, KeepsOrderAndUnknownMembersThroughALoadAndASave) {
  testing_support::TempDir dir;
  const auto path = dir / "agent_state.json";
  // Saved by hand in Notepad, with a byte order mark; written back without.
  testing_support::write_file(path,
                              "\xEF\xBB\xBF"
                              R"({"extra": 1, "seen": {"b": {"baseline": true}, "a": {"x": 2}}})");
  LoadedState loaded = load_state_file(
      path, [] { return 0.0; }, [](double) {});
  ASSERT_FALSE(loaded.note);
  AgentState& state = loaded.state;
  EXPECT_FALSE(state.baselined());
  state.store("a", {{"detected_only", true}});  // keeps its place
  state.store("c", {{"baseline", true}});       // appended
  state.set_baselined();                        // appended at the end
  ASSERT_EQ(save_state_file(state, path), std::nullopt);
  EXPECT_EQ(
      testing_support::read_file(path),
      "{\n  \"extra\": 1,\n  \"seen\": {\n    \"b\": {\n      \"baseline\": true\n    },\n    \"a\": {\n"
      "      \"detected_only\": true\n    },\n    \"c\": {\n      \"baseline\": true\n    }\n  },\n"
      "  \"baselined\": true\n}");
  EXPECT_FALSE(std::filesystem::exists(dir / "agent_state.json.tmp"));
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

TEST(AgentStateFile, FailedSaveGivesTheReasonAndLeavesTheOldFile) {
  testing_support::TempDir dir;
  std::filesystem::create_directory(dir / "agent_state.json.tmp");  // the temporary cannot be written
  testing_support::write_file(dir / "agent_state.json", "old");
  std::optional<std::string> error = save_state_file(AgentState(), dir / "agent_state.json");
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->empty());
  EXPECT_EQ(testing_support::read_file(dir / "agent_state.json"), "old");
}

}  // namespace
}  // namespace tally_agent
