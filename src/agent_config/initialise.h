// Start-up of the configuration component; every executable calls it first.
#pragma once

namespace agent_config {

// Finds and loads agent.yaml. Runs once per process; later calls return at
// once.
void initialise();

}  // namespace agent_config
