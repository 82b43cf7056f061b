// The start's decision about the lock file, on outcomes and a clock the
// test gives.
#include "tally_agent/single_instance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tally_agent {
namespace {

using Outcome = platform::FileLock::Outcome;

struct LockCase {
  const char* what;
  std::vector<Outcome> outcomes;  // one per try; the last repeats
  bool agent_answers;
  InstanceLock expected;
  int tries;
  bool asks_health;
};

TEST(SingleInstance, FileInUseIsAnAgentOnlyWhenOneAnswersElseTriedForFiveSeconds) {
  const LockCase cases[] = {
      {"ours", {Outcome::acquired}, false, InstanceLock::held, 1, false},
      {"another agent's", {Outcome::busy}, true, InstanceLock::other_agent, 1, false},
      {"cannot be opened", {Outcome::failed}, false, InstanceLock::unprotected, 1, false},
      {"in use, an agent answers", {Outcome::in_use}, true, InstanceLock::other_agent, 1, true},
      {"in use for a moment",
       {Outcome::in_use, Outcome::in_use, Outcome::acquired},
       false,
       InstanceLock::held,
       3,
       true},
      {"in use, then an agent's",
       {Outcome::in_use, Outcome::busy},
       false,
       InstanceLock::other_agent,
       2,
       true},
      {"in use for good", {Outcome::in_use}, false, InstanceLock::unprotected, 21, true},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.what);
    double now = 1000;
    int tries = 0;
    bool asked = false;
    LockProbe probe;
    probe.try_lock = [&] {
      const std::size_t at = std::min<std::size_t>(tries++, c.outcomes.size() - 1);
      return c.outcomes[at];
    };
    probe.agent_answers = [&] {
      asked = true;
      return c.agent_answers;
    };
    probe.clock = {[&] { return now; }, [&](double seconds) { now += seconds; }};
    EXPECT_EQ(decide_single_instance(probe), c.expected);
    EXPECT_EQ(tries, c.tries);
    EXPECT_EQ(asked, c.asks_health);
  }
}

}  // namespace
}  // namespace tally_agent
