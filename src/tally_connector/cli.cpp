/*
 * Turns the command line into one call of a command function and its outcome into an exit status.
 * Parsing and running are kept apart: a subcommand's callback only stores a closure in command,
 * which run_cli calls once parsing has succeeded. So a parse failure ends with 2 and a failure of
 * the command itself with 1. The subcommands share one Options, read when the closure runs;
 * need_key and pick then settle which key and voucher are used.
 */
#include "tally_connector/cli.h"

#include "platform/platform.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <functional>
#include <ostream>

namespace tally_connector {

namespace {

// Written by hand: a command added in run_cli has to be added here as well, unlike the list in the
// usage complaint, which comes from the registered subcommands.
constexpr const char* DESCRIPTION =
    "Connects TallyPrime's XML gateway to the Qalvo e-invoicing platform, one step at a time.\n"
    "Commands:\n"
    "  probe            check the TallyPrime gateway, the company and the vouchers it holds\n"
    "  register         register this connector on the platform (type \"tally\")\n"
    "  register-custom  register it as type \"custom\"\n"
    "  cim              map a voucher to the invoice document and write tally_cim.json\n"
    "  validate         have the platform validate a voucher's document\n"
    "  xml              have the platform render it as UBL XML into tally_invoice.xml\n"
    "  send             submit it for real (needs --yes)\n"
    "  reconcile        list TallyPrime's vouchers beside the platform's transactions\n"
    "The API key comes from --api-key or the environment variable QALVO_API_KEY.";

// One set serves all commands, as a run takes only one. need_key and pick treat an empty string
// like a missing value.
struct Options {
  std::optional<std::string> api_key;
  std::optional<std::string> number;
  bool yes = false;
};

// When no command was recognised but a word was given in its place, the
// complaint names that word and the commands, as argparse does; otherwise
// CLI11's own.
std::string usage_complaint(const CLI::App& app, const CLI::ParseError& error) {
  // With a subcommand recognised, the fault lies in what follows it, and CLI11's text describes
  // that.
  if (!app.get_subcommands().empty()) return error.what();
  for (const std::string& word : app.remaining()) {
    if (word.starts_with("-")) continue;
    std::string choices;
    // The empty filter gives all registered subcommands; called without an argument, the method
    // gives the parsed ones.
    for (const CLI::App* sub : app.get_subcommands({})) {
      if (!choices.empty()) choices += ", ";
      choices += sub->get_name();
    }
    return "invalid choice: '" + word + "' (choose from " + choices + ")";
  }
  return error.what();
}

void print_usage_error(const CLI::App& app, const CLI::ParseError& error, std::ostream& err) {
  const CLI::App* failed = &app;
  // The usage shown is that of the command that failed: probe --bogus gives the usage of
  // tally_connector probe, an unknown word that of the whole program.
  for (const CLI::App* sub : app.get_subcommands()) failed = sub;
  auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter());
  std::string name = failed == &app ? app.get_name() : app.get_name() + " " + failed->get_name();
  if (formatter) err << formatter->make_usage(failed, name);
  err << name << ": error: " << usage_complaint(app, error) << "\n";
}

}  // namespace

std::string need_key(const std::optional<std::string>& api_key_option) {
  if (api_key_option && !api_key_option->empty()) return *api_key_option;
  if (const auto env = platform::environment_variable("QALVO_API_KEY"); env && !env->empty()) return *env;
  throw CommandError("No API key. Pass --api-key or set QALVO_API_KEY.");
}

// Returns a reference into vouchers, which must outlive its use. The number has to match exactly,
// and the first of equal numbers wins.
const Voucher& pick(const std::vector<Voucher>& vouchers, const std::optional<std::string>& number) {
  if (number && !number->empty()) {
    for (const Voucher& v : vouchers)
      if (v.number == *number) return v;
    // A number that is not found stops the command; falling back to a default would process a
    // voucher nobody asked for.
    throw CommandError("voucher '" + *number + "' not found");
  }
  for (const Voucher& v : vouchers)
    if (v.number.starts_with("ZRC-") && v.vtype == "OM Tax Invoice") return v;
  // Has to come before front(), which is undefined on an empty vector.
  if (vouchers.empty()) throw CommandError("no sales vouchers found in Tally");
  return vouchers.front();
}

int run_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app(DESCRIPTION, "tally_connector");
  // Exactly one subcommand is required, so command is set whenever parse returns normally.
  app.require_subcommand(1);
  Options options;
  std::function<void()> command;

  // Every command takes --api-key; those that need the key look it up before
  // anything else, so a missing key stops them before any request.
  auto add_command = [&](const char* name, const char* help, bool takes_number) {
    CLI::App* sub = app.add_subcommand(name, help);
    sub->add_option("--api-key", options.api_key);
    if (takes_number) sub->add_option("--number", options.number, "Tally voucher number");
    return sub;
  };
  // The closure copies the handler, which is gone by the time it runs, but refers to options,
  // whose key is filled in only during parsing.
  auto run_with_key = [&](auto handler) { return [&, handler] { handler(need_key(options.api_key)); }; };
  const Connector& c = connector();

  add_command("probe", "check the TallyPrime gateway, the company and the vouchers", false)->callback([&] {
    command = [&] { cmd_probe(c, out); };
  });
  add_command("register", "register this connector on the platform", false)->callback([&] {
    command = run_with_key([&](const std::string& key) { cmd_register(c, key, false, out); });
  });
  add_command("register-custom", "register this connector as type \"custom\"", false)->callback([&] {
    command = run_with_key([&](const std::string& key) { cmd_register(c, key, true, out); });
  });
  add_command("cim", "map a voucher and write tally_cim.json", true)->callback([&] {
    command = [&] { cmd_cim(c, options.number, out, err); };
  });
  add_command("validate", "have the platform validate a voucher's document", true)->callback([&] {
    command = run_with_key([&](const std::string& key) { cmd_validate(c, key, options.number, out); });
  });
  add_command("xml", "have the platform render a voucher's document as UBL XML", true)->callback([&] {
    command = run_with_key([&](const std::string& key) { cmd_xml(c, key, options.number, out); });
  });
  CLI::App* send = add_command("send", "submit a voucher's document to the platform", true);
  // Not a required option: without it send still parses, and cmd_send receives false.
  send->add_flag("--yes", options.yes, "confirm real transmission");
  send->callback([&] {
    command =
        run_with_key([&](const std::string& key) { cmd_send(c, key, options.number, options.yes, out); });
  });
  add_command("reconcile", "list TallyPrime's vouchers beside the platform's transactions", false)
      ->callback(
          [&] { command = run_with_key([&](const std::string& key) { cmd_reconcile(c, key, out); }); });

  // Both help types derive from ParseError, so they have to be caught before it, or asking for
  // help would end with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help, out, err);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help, out, err);
  } catch (const CLI::ParseError& error) {
    print_usage_error(app, error, err);
    return 2;
  }

  try {
    command();
    return 0;
  } catch (const std::exception& e) {  // a CommandError's message, or any other failure's description
    // Pushes out what the command has printed so far, so that it comes before the error on a
    // shared terminal.
    out.flush();
    err << e.what() << std::endl;
  }
  return 1;
}

}  // namespace tally_connector
