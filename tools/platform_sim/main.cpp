// platform_sim: serves the Qalvo platform REST API simulator on loopback
// until SIGINT or SIGTERM, for the demo and for scripts.
#include "platform_sim/platform_sim.h"

#include "sim_main.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

// The keys are both the values the command line accepts and the ones looked up later, so the at()
// calls in main cannot miss.
const std::map<std::string, platform_sim::ListShape> LIST_SHAPES = {
    {"newest_first", platform_sim::ListShape::newest_first},
    {"oldest_first", platform_sim::ListShape::oldest_first}};

const std::map<std::string, platform_sim::CreatedAtForm> CREATED_AT_FORMS = {
    {"utc", platform_sim::CreatedAtForm::utc},
    {"offset_minus_5", platform_sim::CreatedAtForm::offset_minus_5},
    {"space", platform_sim::CreatedAtForm::space},
    {"epoch", platform_sim::CreatedAtForm::epoch}};

// Lists the accepted names in the map's sorted order, for CLI::IsMember.
template <typename Value>
std::vector<std::string> names_of(const std::map<std::string, Value>& values) {
  std::vector<std::string> names;
  for (const auto& [name, value] : values) names.push_back(name);
  return names;
}

}  // namespace

// Exits with 0 after a requested stop or after help, 2 for a bad command line and 1 when the
// simulator fails to start or run.
int main(int argc, char** argv) {
  CLI::App app{"Qalvo platform REST API simulator"};
  std::string host = "127.0.0.1";
  unsigned short port = 8700;
  std::string port_file;
  // Left empty unless the option is given; an empty list means that the simulator's own defaults
  // stay.
  std::vector<std::string> api_keys;
  std::vector<std::string> participant_entries;
  std::vector<std::string> connector_types;
  std::string transactions_key = "transactions";
  std::string list_shape = "newest_first";
  std::string created_at_form = "utc";
  double reply_delay = 0;

  app.add_option("--host", host, "address to bind")->capture_default_str();
  app.add_option("--port", port, "port to bind (0: a free one)")->capture_default_str();
  app.add_option("--port-file", port_file, "write the bound port to this file once listening");
  app.add_option("--api-key", api_keys, "a key the API accepts (repeatable; default: sim-api-key)");
  app.add_option("--participant", participant_entries,
                 "a Peppol participant: ID, or ID=no-invoices when it cannot receive invoices (repeatable)");
  app.add_option("--connector-type", connector_types,
                 "a connector type POST /connectors knows (repeatable; default: tally and custom)");
  app.add_option("--transactions-key", transactions_key, "member GET /transactions lists under")
      ->check(CLI::IsMember({"transactions", "items", "data"}))
      ->capture_default_str();
  app.add_option("--list-shape", list_shape, "order GET /transactions lists in")
      ->check(CLI::IsMember(names_of(LIST_SHAPES)))
      ->capture_default_str();
  app.add_option("--created-at-form", created_at_form, "how GET /transactions writes created_at")
      ->check(CLI::IsMember(names_of(CREATED_AT_FORMS)))
      ->capture_default_str();
  // Widens the window in which a client can die between sending an invoice
  // and learning that it was taken.
  app.add_option("--reply-delay", reply_delay,
                 "seconds every request to /invoices waits before it is handled")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();

  std::vector<platform_sim::Participant> participants;
  // Participant entries are parsed in the same block as the options, so a malformed one also
  // counts as a usage error.
  try {
    app.parse(argc, argv);
    for (const auto& entry : participant_entries)
      participants.push_back(platform_sim::parse_participant(entry));
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the error and returns 0 for help; CLI11's various error codes
    // all become 2.
    return app.exit(e) == 0 ? 0 : 2;
  } catch (const std::invalid_argument& e) {
    std::cerr << "platform_sim: " << e.what() << std::endl;
    return 2;
  }

  // Made before the server starts, so it is already in place when the port file and the listening
  // line announce the simulator.
  sim_main::StopSignals stop_signals;

  try {
    platform_sim::PlatformSim sim;
    // The setter replaces the whole set, so calling it with an empty list would leave no key
    // accepted.
    if (!api_keys.empty()) sim.set_api_keys(api_keys);
    if (!connector_types.empty()) sim.set_connector_types(connector_types);
    sim.set_participants(participants);
    sim.set_transactions_key(transactions_key);
    sim.set_list_shape(LIST_SHAPES.at(list_shape));
    sim.set_created_at_form(CREATED_AT_FORMS.at(created_at_form));
    // Faults match the exact path, so /invoices/validate and /invoices/preview-xml are not
    // delayed. A delay of 0 sets no fault.
    if (reply_delay > 0) sim.set_fault("/invoices", platform_sim::Fault::delay(reply_delay));
    sim.start(port, host);
    // Written only after start has returned, when sim.port() is the real port even for --port 0. A
    // script can wait for the file and then connect.
    if (!port_file.empty()) sim_main::write_port_file(port_file, sim.port());
    std::cout << "platform_sim listening on " << sim.url() << std::endl;

    // Requests are answered on the server's threads while main blocks here.
    stop_signals.wait();
    sim.stop();
  } catch (const std::exception& e) {
    std::cerr << "platform_sim: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
