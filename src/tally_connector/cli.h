// The developer command line `tally_connector`: one command per run.
#pragma once

#include "tally_connector/connector.h"
#include "tally_connector/records.h"

#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tally_connector {

// A command stopped with a message for the user; the run ends with status 1.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses the command line and runs the command. Returns the exit status:
// 0 done (or help shown), 1 a command stopped or failed, 2 a usage error.
int run_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// The API key from --api-key, else QALVO_API_KEY (unchanged). The command
// line never reads a key stored in agent.yaml. Throws CommandError when
// there is none.
std::string need_key(const std::optional<std::string>& api_key_option);

// The voucher a command works on: the one numbered `number` when given,
// else the first "ZRC-" "OM Tax Invoice", else the first of the register.
// Throws CommandError when there is no such voucher.
const Voucher& pick(const std::vector<Voucher>& vouchers, const std::optional<std::string>& number);

// Reads TallyPrime and prints what it found.
void cmd_probe(const Connector& connector, std::ostream& out);

}  // namespace tally_connector
