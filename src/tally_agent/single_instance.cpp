#include "tally_agent/single_instance.h"

namespace tally_agent {

using Outcome = platform::FileLock::Outcome;

InstanceLock decide_single_instance(const LockProbe& probe) {
  Outcome outcome = probe.try_lock();
  if (outcome == Outcome::in_use) {
    if (probe.agent_answers()) return InstanceLock::other_agent;
    // A backup tool or a scanner lets go of the file soon.
    const double until = probe.clock.now() + LOCK_IN_USE_PATIENCE_SECONDS;
    while (outcome == Outcome::in_use && probe.clock.now() < until) {
      probe.clock.sleep(LOCK_RETRY_PAUSE_SECONDS);
      outcome = probe.try_lock();
    }
  }
  switch (outcome) {
    case Outcome::acquired:
      return InstanceLock::held;
    case Outcome::busy:
      return InstanceLock::other_agent;
    case Outcome::in_use:
    case Outcome::failed:
      break;
  }
  return InstanceLock::unprotected;
}

}  // namespace tally_agent
