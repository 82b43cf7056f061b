#include "tally_connector/connector.h"

#include "agent_config/settings_table.h"

namespace tally_connector {

Connector make_connector() {
  Connector c{make_gateway(agent_config::tally_url(), agent_config::company()), agent_config::platform_url()};
  c.gateway.period_from = agent_config::register_period_from();
  c.gateway.period_to = agent_config::register_period_to();
  return c;
}

const Connector& connector() {
  static const Connector instance = make_connector();
  return instance;
}

}  // namespace tally_connector
