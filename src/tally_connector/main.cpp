#include "agent_config/initialise.h"
#include "tally_connector/cli.h"

#include <iostream>

int main(int argc, char** argv) {
  agent_config::initialise();
  tally_connector::connector();
  return tally_connector::run_cli(argc, argv, std::cout, std::cerr);
}
