// The agent's own settings and file paths, fixed once while the agent
// initialises (after the configuration and connector components) and read
// freely afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tally_agent {

// Delay before a failed voucher may run again.
inline constexpr double RETRY_AFTER_SECONDS = 60;
// Once a voucher that transmitted nothing has used up its attempts, it is
// still looked at again this often: most corrections (a VAT row, an
// items.json or parties.json fix) do not change its fingerprint.
inline constexpr double RESTING_RETRY_SECONDS = 3600;

struct AgentSettings {
  std::string bind_host;
  long long bind_port = 0;
  long long poll_seconds = 0;  // at least 1
  std::filesystem::path state_file;
  std::filesystem::path lock_file;
  bool auto_send = false;
  std::vector<std::string> send_prefixes;
  std::string send_prefix_label;  // the prefixes joined by ", "
  long long max_attempts = 0;
  // The longest a change the counter did not show may go unseen: the
  // register is read in full at least this often. 0 (or less) turns the
  // counter off, and the register is read at every cycle.
  long long full_read_minutes = 0;
};

// full_read_minutes in seconds; 0 when the counter is off.
double full_read_seconds(const AgentSettings& settings);

// Resolves the settings in a fixed order, so their load notes come in that
// order. A poll interval below 1 second becomes 1, with a note: a zero pause
// would keep TallyPrime busy answering the watcher.
AgentSettings load_agent_settings();

}  // namespace tally_agent
