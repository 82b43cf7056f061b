#include "tally_agent/agent.h"

#include "agent_config/api_key.h"
#include "agent_config/data_dir.h"
#include "agent_config/settings.h"
#include "agent_config/settings_table.h"
#include "agent_ui/agent_ui.h"
#include "platform/platform.h"
#include "support/http_client.h"
#include "support/json_read.h"
#include "tally_agent/agent_stop.h"
#include "tally_agent/clock.h"
#include "tally_agent/settlement.h"
#include "tally_connector/item_treatment.h"
#include "tally_connector/platform_client.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

namespace tally_agent {

namespace {

// Every request gets a thread of its own; stacks of this size are reused
// from one request to the next instead of being mapped afresh each time.
constexpr std::size_t AGENT_THREAD_STACK_BYTES = 1024 * 1024;

// How long the start waits for an agent's /health when the lock file is in
// another program's hands.
constexpr double HEALTH_TIMEOUT_SECONDS = 2;

// How long the end of the process waits for a state save under way.
constexpr double EXIT_PATIENCE_SECONDS = 0.5;

bool _has(const std::vector<std::string>& args, const char* word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

std::string _label(const char* label, const std::string& value) {
  std::ostringstream line;
  line << "  " << std::left << std::setw(11) << label << ": " << value << "\n";
  return line.str();
}

// The lock of this process; held until it ends.
std::optional<platform::FileLock>& _held_lock() {
  static std::optional<platform::FileLock> lock;
  return lock;
}

}  // namespace

std::string status_url(const AgentSettings& settings) {
  const std::string host = settings.bind_host == "0.0.0.0" ? "127.0.0.1" : settings.bind_host;
  return "http://" + host + ":" + std::to_string(settings.bind_port) + "/";
}

std::unique_ptr<Watcher> make_watcher(const AgentSettings& settings,
                                      const tally_connector::Connector& connector) {
  const Clock clock = system_clock();
  SendPipeline pipeline;
  pipeline.gateway = connector.gateway;
  pipeline.parties = connector.parties;
  pipeline.items = tally_connector::item_table();
  pipeline.payment = connector.payment;
  pipeline.api_base = tally_connector::api_base(connector.platform);
  pipeline.api_key = agent_config::api_key;
  pipeline.now = clock.now;
  auto watcher = std::make_unique<Watcher>(settings, std::move(pipeline), clock);
  // Followed from now: their content at start is what the pipeline has.
  const std::filesystem::path items_file = agent_config::resource("items.json");
  watcher->parties_file = {connector.parties_file, "customers file", file_stamp(connector.parties_file), ""};
  watcher->items_file = {items_file, "items file", file_stamp(items_file), ""};
  return watcher;
}

BridgeSettings bridge_settings(const AgentSettings& settings, const tally_connector::Connector& connector) {
  BridgeSettings bridge;
  bridge.bind_host = settings.bind_host;
  bridge.bind_port = settings.bind_port;
  bridge.tally_url = connector.gateway.url;
  bridge.platform = connector.platform;
  bridge.company = connector.gateway.company;
  if (auto path = agent_config::config_path()) bridge.config_path = platform::path_to_utf8(*path);
  bridge.log_path = platform::path_to_utf8(agent_config::log_path());
  bridge.language = agent_config::ui_language();
  return bridge;
}

namespace {

platform::FileLock::Outcome _try_lock(const std::filesystem::path& lock_file) {
  platform::FileLock::Outcome outcome = platform::FileLock::Outcome::failed;
  std::optional<platform::FileLock> lock = platform::FileLock::try_lock(lock_file, &outcome);
  if (lock) {
    lock->replace_content(std::to_string(platform::current_process_id()));
    _held_lock() = std::move(lock);
  }
  return outcome;
}

}  // namespace

bool agent_answers(const AgentSettings& settings) {
  support::HttpRequest request;
  request.url = status_url(settings) + "health";
  request.timeout_seconds = HEALTH_TIMEOUT_SECONDS;
  try {
    const support::HttpResponse reply = support::http_request(request);
    if (reply.status != 200) return false;
    std::optional<ordered_json> body = support::try_read_json(reply.body);
    return body && body->is_object() && body->value("agent", "") == AGENT_VERSION;
  } catch (const std::exception&) {
    return false;
  }
}

InstanceLock acquire_single_instance_lock(const AgentSettings& settings) {
  return decide_single_instance({[&settings] { return _try_lock(settings.lock_file); },
                                 [&settings] { return agent_answers(settings); }, system_clock()});
}

bool retake_single_instance_lock(const std::filesystem::path& lock_file) {
  return _try_lock(lock_file) == platform::FileLock::Outcome::acquired;
}

std::string startup_banner(const AgentSettings& settings, const BannerFacts& facts) {
  std::vector<std::string> origins(ALLOWED_ORIGINS.begin(), ALLOWED_ORIGINS.end());
  std::sort(origins.begin(), origins.end());
  std::string joined;
  for (const std::string& origin : origins) joined += (joined.empty() ? "" : ", ") + origin;

  std::string banner = "Qalvo Tally Agent\n";
  banner += _label("bridge", "http://" + settings.bind_host + ":" + std::to_string(settings.bind_port));
  banner += _label("tally", facts.tally_url);
  banner += _label("platform", facts.platform);
  banner += _label("api key", facts.api_key_set ? "set" : "NOT SET - /send disabled");
  banner += _label("origins", joined);
  banner += _label("watcher", "every " + std::to_string(settings.poll_seconds) + "s, prefix '" +
                                  settings.send_prefix_label + "', auto-send " +
                                  (settings.auto_send ? "ON" : "OFF (set QALVO_AUTOSEND=1)"));
  banner += _label("company", facts.company);
  banner += _label("state", platform::path_to_utf8(settings.state_file) + " (" +
                                std::to_string(facts.tracked) + " voucher(s) tracked)");
  banner += _label("config", facts.config.empty() ? "none (environment + defaults)" : facts.config);
  banner += _label("log", facts.log);
  banner += _label("parties", facts.parties);
  banner += _label("items", facts.items);
  for (const std::string& note : facts.notes) banner += "  ! " + note + "\n";
  banner += "  ready.\n\n";
  return banner;
}

void _show_status_window(const AgentSettings& settings) {
  std::string reason;
  if (agent_ui::window_can_open(&reason)) {
    // The window reports its own failures; this process ends when it closes.
    agent_ui::main();
    return;
  }
  std::cout << "  status window unavailable (" << reason << "); opening the web page instead" << std::endl;
  std::string error;
  if (!platform::open_url(status_url(settings), &error))
    std::cout << "  could not open " << status_url(settings) << ": " << error << std::endl;
}

int agent_main(const std::vector<std::string>& args, const AgentSettings& settings,
               const tally_connector::Connector& connector) {
  if (_has(args, "--ui")) return agent_ui::main();
  if (_has(args, "--stop")) return stop_running_agent(settings);
  platform::set_output_line_buffered();
  platform::set_default_thread_stack_size(AGENT_THREAD_STACK_BYTES);
  // Fetched now so a stored key that cannot be opened has its note in the
  // banner; only whether there is one is shown.
  const bool api_key_set = !agent_config::api_key().empty();

  const InstanceLock instance = acquire_single_instance_lock(settings);
  if (instance == InstanceLock::other_agent) {
    std::cout << "Qalvo Tally Agent\n"
              << "  Already running - opening the status window instead of starting again.\n"
              << "  (Two agents would each send every voucher, duplicating invoices\n"
              << "   under the same number.)  lock: " << platform::path_to_utf8(settings.lock_file)
              << std::endl;
    _show_status_window(settings);
    return 0;
  }

  // The watcher, the handler and the server are never destroyed: when the
  // loop ends, request threads and the watcher thread may still be using
  // them, and the process ends without waiting for those.
  struct Parts {
    std::unique_ptr<Watcher> watcher;
    std::unique_ptr<Handler> handler;
    std::unique_ptr<support::HttpServer> server;
  };
  Parts& parts = *new Parts;
  parts.watcher = make_watcher(settings, connector);
  Watcher* watcher = parts.watcher.get();
  parts.handler = std::make_unique<Handler>(*watcher, bridge_settings(settings, connector),
                                            [&parts] { parts.server->stop(); });
  Handler* handler = parts.handler.get();
  parts.server = std::make_unique<support::HttpServer>(
      [handler](const support::ServerRequest& r) { return (*handler)(r); }, handler->server_options());
  support::HttpServer* server = parts.server.get();
  // Until the lock is ours, another agent may be running beside this one;
  // and a lock whose file was deleted or replaced is no longer one.
  watcher->lock_held = instance == InstanceLock::held;
  watcher->take_lock = [lock_file = settings.lock_file] { return retake_single_instance_lock(lock_file); };
  watcher->lock_intact = [lock_file = settings.lock_file] {
    return _held_lock() && _held_lock()->locks_file_at(lock_file);
  };
  try {
    server->bind(settings.bind_host, static_cast<unsigned short>(settings.bind_port));
  } catch (const std::exception& e) {
    std::cerr << "  ! the bridge could not start: " << e.what() << std::endl;
    return 1;
  }

  load_state(*watcher);
  BannerFacts facts;
  facts.tally_url = connector.gateway.url;
  facts.platform = connector.platform;
  facts.company = connector.gateway.company;
  facts.api_key_set = api_key_set;
  facts.tracked = snapshot(*watcher).tracked;
  if (auto path = agent_config::config_path()) facts.config = platform::path_to_utf8(*path);
  facts.log = platform::path_to_utf8(agent_config::log_path());
  facts.parties = platform::path_to_utf8(connector.parties_file);
  facts.items = platform::path_to_utf8(agent_config::resource("items.json"));
  facts.notes = agent_config::notes();
  std::cout << startup_banner(settings, facts) << std::flush;

  std::thread([watcher] {
    platform::set_current_thread_name("tally-watcher");
    watcher_loop(*watcher);
  }).detach();
  std::thread([watcher] {
    platform::set_current_thread_name("tally-key-check");
    key_check_loop(*watcher);
  }).detach();
  std::thread([watcher] {
    platform::set_current_thread_name("tally-settle");
    settlement_loop(*watcher);
  }).detach();

  // Started with --startup (at logon, or by the window's own start button),
  // the agent opens no window: there is one already, or nobody to see it.
  if (!_has(args, "--startup")) {
    try {
      std::thread([] { agent_ui::start_ui_process(); }).detach();
    } catch (const std::system_error& e) {
      std::cout << "  could not open the status window: " << e.what() << std::endl;
    }
  }

  server->serve();
  // No transmission starts from here on, and no save is half done when the
  // process ends; a transmission on the wire keeps its interrupted marker.
  hold_for_exit(*watcher, EXIT_PATIENCE_SECONDS);
  std::cout << "  stopped on request from the status page." << std::endl;
  return 0;
}

}  // namespace tally_agent
