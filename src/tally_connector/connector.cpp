#include "tally_connector/connector.h"

#include "agent_config/data_dir.h"
#include "agent_config/settings_table.h"

namespace tally_connector {

Connector make_connector() {
  Connector c;
  std::string tally_url = agent_config::tally_url();
  c.platform = agent_config::platform_url();
  c.gateway = make_gateway(std::move(tally_url), agent_config::company());
  c.gateway.period_from = agent_config::register_period_from();
  c.gateway.period_to = agent_config::register_period_to();
  c.parties_file = agent_config::resource("parties.json");
  c.parties = _load_parties(c.parties_file);
  c.payment = {agent_config::payment_means(), agent_config::payment_terms()};
  return c;
}

const Connector& connector() {
  static const Connector instance = make_connector();
  return instance;
}

}  // namespace tally_connector
