#include "tally_agent/agent_settings.h"

#include "agent_config/settings.h"
#include "test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tally_agent {
namespace {

using testing_support::ScopedEnv;

TEST(AgentSettings, PollIntervalBelowOneSecondBecomesOneWithANote) {
  struct Case {
    std::optional<std::string> env;
    const char* yaml;
    long long seconds;
    std::vector<std::string> notes;
  };
  const std::vector<Case> cases = {
      {"0", "", 1, {"QALVO_POLL_SECONDS: poll interval 0 is below 1 second - using 1"}},
      {std::nullopt,
       "agent:\n  poll_seconds: -3\n",
       1,
       {"agent.poll_seconds: poll interval -3 is below 1 second - using 1"}},
      {"7", "", 7, {}},
  };
  testing_support::TempDir dir;
  for (const Case& c : cases) {
    ScopedEnv env("QALVO_POLL_SECONDS", c.env);
    env.set("APPDATA", dir.path().string());
    agent_config::detail::_reset();
    testing_support::write_file(dir / "agent.yaml", c.yaml);
    agent_config::load(dir / "agent.yaml");
    AgentSettings settings = load_agent_settings();
    EXPECT_EQ(settings.poll_seconds, c.seconds) << c.yaml;
    EXPECT_EQ(agent_config::notes(), c.notes) << c.yaml;
  }
  agent_config::detail::_reset();
}

}  // namespace
}  // namespace tally_agent
