// Whether this process may run as the user's agent: the lock file keeps a
// second agent from sending every voucher again under the same number.
#pragma once

#include "platform/platform.h"
#include "tally_agent/clock.h"

#include <functional>

namespace tally_agent {

// How long a lock file that another program keeps open is tried again.
inline constexpr double LOCK_IN_USE_PATIENCE_SECONDS = 5;
inline constexpr double LOCK_RETRY_PAUSE_SECONDS = 0.25;

enum class InstanceLock {
  held,         // the lock is ours for the life of the process
  unprotected,  // the lock could not be taken; run, but transmit nothing until it is
  other_agent,  // another agent runs
};

struct LockProbe {
  // Tries to take the lock without waiting (and keeps it when it is taken).
  std::function<platform::FileLock::Outcome()> try_lock;
  // Whether an agent answers on this agent's bridge port.
  std::function<bool()> agent_answers;
  Clock clock;
};

// The lock file held by another program without sharing (Windows) is an
// agent only when one answers on the port; otherwise the lock is tried
// again for a few seconds, and then the agent runs unprotected.
InstanceLock decide_single_instance(const LockProbe& probe);

}  // namespace tally_agent
