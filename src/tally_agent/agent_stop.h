// `qalvo_tally_agent --stop`: asks this user's running agent to stop, as the
// status page's stop button does, and waits until it has ended. The
// installer runs it before it replaces the programs of a running agent.
#pragma once

#include "tally_agent/agent_settings.h"

namespace tally_agent {

// How long --stop waits for the agent to end after asking it.
inline constexpr double STOP_PATIENCE_SECONDS = 30;

// 0 when no agent runs any more (or none ran), 1 when one still runs.
int stop_running_agent(const AgentSettings& settings, double patience_seconds = STOP_PATIENCE_SECONDS);

}  // namespace tally_agent
