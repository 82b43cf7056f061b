// The agent executable: window mode, or the agent itself (single instance,
// bridge, watcher, start-up banner), until a stop request.
#pragma once

#include "tally_agent/agent_settings.h"
#include "tally_agent/bridge.h"
#include "tally_agent/single_instance.h"
#include "tally_agent/watcher.h"
#include "tally_connector/connector.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tally_agent {

// "http://{host}:{BIND_PORT}/", with 127.0.0.1 for a bridge bound to every
// address.
std::string status_url(const AgentSettings& settings);

// The watcher of this process: the connector's gateway, parties and
// platform, the item table, the API key of the moment and the system clock.
std::unique_ptr<Watcher> make_watcher(const AgentSettings& settings,
                                      const tally_connector::Connector& connector);

// What the bridge shows of the settings and files.
BridgeSettings bridge_settings(const AgentSettings& settings, const tally_connector::Connector& connector);

// Takes the lock that keeps a second agent of this user from running, and
// writes this process's id into the lock file. `held`: the lock is ours
// until the process ends. `unprotected`: the file cannot be opened or locked
// (the agent runs, keeps trying to take it and transmits only once it has
// it). `other_agent`: another agent holds it, or answers on the bridge port
// while another program keeps the file open.
InstanceLock acquire_single_instance_lock(const AgentSettings& settings);

// Whether this user's agent answers /health on the configured bridge port.
bool agent_answers(const AgentSettings& settings);

// Tries once more to take the lock; true once it is ours.
bool retake_single_instance_lock(const std::filesystem::path& lock_file);

struct BannerFacts {
  std::string tally_url;
  std::string platform;
  std::string company;
  bool api_key_set = false;
  std::size_t tracked = 0;
  std::string config;  // the settings file, or empty when none was loaded
  std::string log;
  std::string parties;
  std::string items;
  std::vector<std::string> notes;
};

// The start-up banner, line by line, ending with "  ready." and an empty line.
std::string startup_banner(const AgentSettings& settings, const BannerFacts& facts);

// Shows the status window in this process; where there is none, the status
// page in the browser.
void _show_status_window(const AgentSettings& settings);

// The executable's main after the components have initialised. Returns
// the exit code: 0 after a stop request or when another agent runs, 1 when
// the bridge cannot be bound.
int agent_main(const std::vector<std::string>& args, const AgentSettings& settings,
               const tally_connector::Connector& connector);

}  // namespace tally_agent
