#include "tally_agent/agent_settings.h"

#include "agent_config/data_dir.h"
#include "agent_config/settings.h"
#include "agent_config/settings_table.h"
#include "support/text.h"

#include <cstdlib>

namespace tally_agent {

AgentSettings load_agent_settings() {
  AgentSettings s;
  s.bind_host = agent_config::bind_host();
  s.bind_port = agent_config::bind_port();
  s.poll_seconds = agent_config::poll_seconds();
  if (s.poll_seconds < 1) {
    const char* env = std::getenv("QALVO_POLL_SECONDS");
    const bool from_env = env != nullptr && !support::is_blank(env);
    agent_config::add_note(std::string(from_env ? "QALVO_POLL_SECONDS" : "agent.poll_seconds") +
                           ": poll interval " + std::to_string(s.poll_seconds) +
                           " is below 1 second - using 1");
    s.poll_seconds = 1;
  }
  const std::filesystem::path data = agent_config::data_dir();
  s.state_file = data / "agent_state.db";
  s.lock_file = data / ".agent.lock";
  s.auto_send = agent_config::auto_send();
  s.send_prefixes = agent_config::send_prefixes();
  for (const std::string& prefix : s.send_prefixes) {
    if (!s.send_prefix_label.empty()) s.send_prefix_label += ", ";
    s.send_prefix_label += prefix;
  }
  s.max_attempts = agent_config::max_attempts();
  s.full_read_minutes = agent_config::full_read_minutes();
  return s;
}

double full_read_seconds(const AgentSettings& settings) {
  return settings.full_read_minutes > 0 ? static_cast<double>(settings.full_read_minutes) * 60 : 0;
}

}  // namespace tally_agent
