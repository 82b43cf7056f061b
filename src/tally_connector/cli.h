// The developer command line `tally_connector`: one command per run.
#pragma once

#include "tally_connector/connector.h"
#include "tally_connector/records.h"

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tally_connector {

using nlohmann::ordered_json;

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

// A voucher mapped to the invoice document, and the document's envelope.
struct BuiltDocument {
  Voucher voucher;
  ordered_json cim;
  ordered_json envelope;
  // What the agent's checks find wrong with the voucher and its document;
  // empty when it may be sent.
  std::vector<std::string> problems;
};

// Reads the register, picks the voucher, reads the company, resolves the
// buyer, maps the voucher and checks it as the agent does. Throws
// CommandError for a voucher that is no invoice, saying why.
BuiltDocument _build(const Connector& connector, const std::optional<std::string>& number);

// A reply that is a map or a sequence as indented JSON, anything else as text.
void print_reply(const ordered_json& reply, std::ostream& out);

// Reads TallyPrime and prints what it found.
void cmd_probe(const Connector& connector, std::ostream& out);
void cmd_register(const Connector& connector, const std::string& key, bool custom, std::ostream& out);
// Writes the document whatever the checks say; their problems go to `err`.
void cmd_cim(const Connector& connector, const std::optional<std::string>& number, std::ostream& out,
             std::ostream& err);
// These stop before any platform call when the checks find a problem.
void cmd_validate(const Connector& connector, const std::string& key,
                  const std::optional<std::string>& number, std::ostream& out);
void cmd_xml(const Connector& connector, const std::string& key, const std::optional<std::string>& number,
             std::ostream& out);
void cmd_send(const Connector& connector, const std::string& key, const std::optional<std::string>& number,
              bool yes, std::ostream& out);
void cmd_reconcile(const Connector& connector, const std::string& key, std::ostream& out);

}  // namespace tally_connector
