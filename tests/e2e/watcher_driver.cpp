// watcher_driver: a test tool, not the agent. Starts up the way the agent
// does (configuration, connector, agent settings, send pipeline, saved
// state) and runs the watcher loop on the main thread until it is killed,
// so end-to-end tests can stop the watcher at any instant and start it again.
#include "agent_config/api_key.h"
#include "agent_config/initialise.h"
#include "tally_agent/agent_settings.h"
#include "tally_agent/clock.h"
#include "tally_agent/send_pipeline.h"
#include "tally_agent/watcher.h"
#include "tally_connector/connector.h"
#include "tally_connector/item_treatment.h"
#include "tally_connector/platform_client.h"

int main() {
  agent_config::initialise();
  const tally_connector::Connector& connector = tally_connector::connector();
  const tally_connector::ItemTable& items = tally_connector::item_table();

  const tally_agent::Clock clock = tally_agent::system_clock();
  tally_agent::SendPipeline pipeline;
  pipeline.gateway = connector.gateway;
  pipeline.parties = connector.parties;
  pipeline.items = items;
  pipeline.api_base = tally_connector::api_base(connector.platform);
  pipeline.api_key = agent_config::api_key;
  pipeline.now = clock.now;

  tally_agent::Watcher watcher(tally_agent::load_agent_settings(), std::move(pipeline), clock);
  tally_agent::load_state(watcher);
  tally_agent::watcher_loop(watcher);
}
