// tally_sim: serves a TallyPrime XML gateway on loopback until SIGINT or
// SIGTERM, for the demo and for scripts. A --data file is followed while
// running, so another process can change the companies.
#include "tally_sim/dataset_watch.h"
#include "tally_sim/tally_sim.h"

#include "sim_main.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

int main(int argc, char** argv) {
  CLI::App app{"TallyPrime XML-gateway simulator"};
  std::string data_file;
  bool sample = false;
  int voucher_count = 0;
  std::string host = "127.0.0.1";
  unsigned short port = 9000;
  std::string port_file;
  bool print_dataset = false;
  bool no_voucher_counter = false;

  auto* source = app.add_option_group("dataset", "where the companies come from");
  source->add_option("--data", data_file, "dataset file (JSON, see tools/tally_sim/README.md)")
      ->check(CLI::ExistingFile);
  source->add_flag("--sample", sample,
                   "the sample companies \"Qalvo Oman SPC\" and \"Al Waha Trader's LLC\"");
  source->add_option("--vouchers", voucher_count, "a generated register of N vouchers")
      ->check(CLI::PositiveNumber);
  source->require_option(1);
  app.add_option("--host", host, "address to bind")->capture_default_str();
  app.add_option("--port", port, "port to bind (0: a free one)")->capture_default_str();
  app.add_option("--port-file", port_file, "write the bound port to this file once listening");
  app.add_flag("--no-voucher-counter", no_voucher_counter,
               "answer the voucher change counter request without its value (as an older TallyPrime)");
  app.add_flag("--print-dataset", print_dataset,
               "print the dataset as JSON and exit (a starting point for a --data file)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  if (print_dataset && data_file.empty()) {
    std::cout << (sample ? tally_sim::sample_dataset() : tally_sim::large_dataset(voucher_count)).dump(2)
              << std::endl;
    return 0;
  }

  sim_main::StopSignals stop_signals;

  try {
    // The simulator outlives the watch that feeds it.
    std::optional<tally_sim::TallySim> sim;
    std::optional<tally_sim::DatasetWatch> watch;
    if (!data_file.empty()) {
      watch.emplace(data_file);
      sim.emplace(watch->take_dataset());
    } else {
      sim.emplace(sample ? tally_sim::sample_dataset() : tally_sim::large_dataset(voucher_count));
    }
    // A generated register never changes: rendered once, not per request.
    if (voucher_count > 0) sim->cache_voucher_reply("Qalvo Oman SPC");
    sim->set_counter_without_value(no_voucher_counter);
    sim->start(port, host);
    if (!port_file.empty()) sim_main::write_port_file(port_file, sim->port());
    std::cout << "tally_sim listening on " << sim->url() << std::endl;
    if (watch) watch->start(*sim, std::cerr);

    stop_signals.wait();
    if (watch) watch->stop();
    sim->stop();
  } catch (const std::exception& e) {
    std::cerr << "tally_sim: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
