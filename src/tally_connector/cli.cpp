#include "tally_connector/cli.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <functional>
#include <ostream>

namespace tally_connector {

namespace {

constexpr const char* DESCRIPTION =
    "Connects TallyPrime's XML gateway to the Qalvo e-invoicing platform, one step at a time.\n"
    "Commands:\n"
    "  probe      check the TallyPrime gateway, the company and the vouchers it holds\n"
    "The API key comes from --api-key or the environment variable QALVO_API_KEY.";

struct Options {
  std::optional<std::string> api_key;
};

void print_usage_error(const CLI::App& app, const CLI::ParseError& error, std::ostream& err) {
  const CLI::App* failed = &app;
  for (const CLI::App* sub : app.get_subcommands()) failed = sub;
  auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter());
  std::string name = failed == &app ? app.get_name() : app.get_name() + " " + failed->get_name();
  if (formatter) err << formatter->make_usage(failed, name);
  err << name << ": error: " << error.what() << "\n";
}

}  // namespace

std::string need_key(const std::optional<std::string>& api_key_option) {
  if (api_key_option && !api_key_option->empty()) return *api_key_option;
  const char* env = std::getenv("QALVO_API_KEY");
  if (env && *env) return env;
  throw CommandError("No API key. Pass --api-key or set QALVO_API_KEY.");
}

const Voucher& pick(const std::vector<Voucher>& vouchers, const std::optional<std::string>& number) {
  if (number && !number->empty()) {
    for (const Voucher& v : vouchers)
      if (v.number == *number) return v;
    throw CommandError("voucher '" + *number + "' not found");
  }
  for (const Voucher& v : vouchers)
    if (v.number.starts_with("ZRC-") && v.vtype == "OM Tax Invoice") return v;
  if (vouchers.empty()) throw CommandError("no vouchers with inventory lines found in Tally");
  return vouchers.front();
}

int run_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app(DESCRIPTION, "tally_connector");
  app.require_subcommand(1);
  Options options;
  std::function<void()> command;

  CLI::App* probe = app.add_subcommand("probe", "check the TallyPrime gateway, the company and the vouchers");
  probe->add_option("--api-key", options.api_key);  // accepted and ignored: probe never calls the platform
  probe->callback([&] { command = [&] { cmd_probe(connector(), out); }; });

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
  } catch (const CommandError& e) {
    out.flush();
    err << e.what() << std::endl;
  } catch (const std::exception& e) {
    out.flush();
    err << e.what() << std::endl;
  }
  return 1;
}

}  // namespace tally_connector
