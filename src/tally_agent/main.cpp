// qalvo_tally_agent: the program a clerk starts (Start Menu, taskbar, at
// logon with --startup); with --ui, the status window.
#include "agent_config/initialise.h"
#include "tally_agent/agent.h"
#include "tally_connector/connector.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  agent_config::initialise();
  const tally_connector::Connector& connector = tally_connector::connector();
  const tally_agent::AgentSettings settings = tally_agent::load_agent_settings();
  const int code =
      tally_agent::agent_main(std::vector<std::string>(argv + 1, argv + argc), settings, connector);
  // The watcher and any request still running end with the process, as a
  // stop must not wait for a slow TallyPrime; every state save replaces the
  // file whole, so nothing is left half-written.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}
