// Start-up of the configuration component; every executable calls it first.
#pragma once

namespace agent_config {

// Sends the output to agent.log when the process has no console streams,
// then finds and loads agent.yaml, so every later message of a windowless
// process, load notes included, lands in the log. Runs once per process;
// later calls return at once.
void initialise();

}  // namespace agent_config
