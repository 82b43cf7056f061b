// The agent executable as a clerk's machine runs it: the start-up banner,
// one agent per data folder, a lock left behind by a killed agent, a port
// that is taken, the stop request from the status page, and a data folder
// where the lock file cannot be made.
#include "support/http_client.h"
#include "tally_agent/state_store.h"
#include "tally_agent/status_page.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::BackgroundProcess;
using testing_support::built_program;
using testing_support::free_port;
using testing_support::ProcessOptions;
using testing_support::read_file;
using testing_support::wait_until;
using testing_support::write_file;

const std::string KEY = "e2e-secret-key-7731";
const std::string READY = "  ready.\n\n";
const std::string STOPPED_LINE = "  stopped on request from the status page.";

// A listening socket held for the length of a scope.
class Listener {
 public:
  // Port 0 picks a free one.
  Listener(const std::string& host, unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      const int error = errno;
      if (fd_ >= 0) ::close(fd_);
      throw std::system_error(error, std::generic_category(), "listen on " + host);
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  unsigned short port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// A TallyPrime that takes every connection and never answers, so a request
// to it stays in flight for as long as the test lasts.
class SilentGateway {
 public:
  SilentGateway() : listener_("127.0.0.1", 0) {
    accepter_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_.fd(), nullptr, nullptr);
        if (fd < 0) return;  // closed
        std::lock_guard lock(mutex_);
        held_.push_back(fd);
      }
    });
  }
  ~SilentGateway() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    accepter_.join();
    for (int fd : held_) ::close(fd);
  }
  unsigned short port() const { return listener_.port(); }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  Listener listener_;
  std::thread accepter_;
  std::mutex mutex_;
  std::vector<int> held_;
};

bool can_listen(const std::string& host, unsigned short port) {
  try {
    Listener probe(host, port);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// A clerk's machine: a user profile of its own, and a browser opener (the
// one the agent looks for on Linux) that writes down the address instead of
// opening a browser.
struct Machine {
  testing_support::TempDir dir;

  Machine() {
    fs::create_directories(dir / "bin");
    write_file(dir / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened().string() + "'\n");
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
  }

  fs::path appdata() const { return dir / "appdata"; }
  fs::path data() const { return appdata() / "Qalvo" / "TallyAgent"; }
  fs::path state_file() const { return data() / "agent_state.db"; }
  fs::path earlier_state_file() const { return data() / "agent_state.json"; }
  fs::path lock_file() const { return data() / ".agent.lock"; }
  fs::path opened() const { return dir / "opened-urls"; }

  // The settings of an ordinary installation, all from the environment;
  // TallyPrime and the platform are addresses where nothing answers.
  ProcessOptions options(unsigned short port) const {
    ProcessOptions options;
    options.working_dir = dir.path();
    options.env = {{"APPDATA", appdata().string()},
                   {"HOME", (dir / "home").string()},
                   {"PATH", (dir / "bin").string()},
                   {"AGENT_BIND_HOST", std::nullopt},
                   {"AGENT_BIND_PORT", std::to_string(port)},
                   {"TALLY_URL", "http://127.0.0.1:" + std::to_string(free_port())},
                   {"TALLY_COMPANY", "Al Noor & Sons LLC"},
                   {"TALLY_PERIOD_FROM", std::nullopt},
                   {"TALLY_PERIOD_TO", std::nullopt},
                   {"QALVO_PLATFORM", "http://127.0.0.1:" + std::to_string(free_port()) + "/"},
                   {"QALVO_API_KEY", KEY},
                   {"QALVO_AUTOSEND", "1"},
                   {"QALVO_AUTOSEND_PREFIX", "ZRC-,INV-"},
                   {"QALVO_POLL_SECONDS", "7"},
                   {"QALVO_MAX_ATTEMPTS", std::nullopt},
                   {"QALVO_AGENT_CONFIG", std::nullopt},
                   // No display: a second start shows the web page instead
                   // of a window the test would have to close.
                   {"DISPLAY", std::nullopt},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"QT_QPA_PLATFORM", std::nullopt}};
    return options;
  }
};

std::vector<std::string> agent_argv(std::vector<std::string> args = {"--startup"}) {
  args.insert(args.begin(), built_program("qalvo_tally_agent").string());
  return args;
}

// Waits until the agent has printed its banner; false when it does not.
bool wait_ready(const BackgroundProcess& agent) {
  return wait_until([&] { return agent.out().find(READY) != std::string::npos; }, 20);
}

long get_status(const std::string& host, unsigned short port, const std::string& path = "/health") {
  support::HttpRequest request;
  request.url = "http://" + host + ":" + std::to_string(port) + path;
  request.timeout_seconds = 10;
  try {
    return support::http_request(request).status;
  } catch (const support::HttpTransportError&) {
    return 0;
  }
}

using nlohmann::ordered_json;

// When the state database and its write-ahead log were last written, and
// how long they are: a commit changes the log, a checkpoint the database.
std::string last_writes(const fs::path& database) {
  std::string facts;
  for (const char* suffix : {"", "-wal"}) {
    fs::path file = database;
    file += suffix;
    std::error_code ec;
    const auto time = fs::last_write_time(file, ec);
    const auto size = fs::file_size(file, ec);
    facts += std::to_string(time.time_since_epoch().count()) + "/" + std::to_string(ec ? 0 : size) + " ";
  }
  return facts;
}

std::size_t line_count(const fs::path& path) {
  if (!fs::exists(path)) return 0;
  const std::string text = read_file(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::string last_line(const std::string& text) {
  std::string body = text;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  const auto cut = body.rfind('\n');
  return cut == std::string::npos ? body : body.substr(cut + 1);
}

// ---- the start-up banner ------------------------------------------------------

// A loopback address of its own keeps the standard port 9123 clear of
// whatever else this machine runs there.
std::string random_loopback() {
  std::random_device random;
  return "127." + std::to_string(1 + random() % 254) + "." + std::to_string(1 + random() % 254) + "." +
         std::to_string(1 + random() % 254);
}

struct Banner {
  std::string bridge;
  std::string tally;
  std::string platform;
  std::string key = "set";
  std::string config = "none (environment + defaults)";
  std::vector<std::string> notes;
};

std::string expected_banner(const Machine& machine, const Banner& b) {
  const std::string data = machine.data().string();
  std::vector<std::string> lines = {
      "Qalvo Tally Agent",
      "  bridge     : " + b.bridge,
      "  tally      : " + b.tally,
      "  platform   : " + b.platform,
      "  api key    : " + b.key,
      "  origins    : http://127.0.0.1:8080, http://localhost:8080, https://app.qalvo.om, "
      "https://sandbox-app.qalvo.om",
      "  watcher    : every 7s, prefix 'ZRC-, INV-', auto-send ON",
      "  company    : Al Noor & Sons LLC",
      "  state      : " + data + "/agent_state.db (2 voucher(s) tracked)",
      "  config     : " + b.config,
      "  log        : " + data + "/agent.log",
      "  parties    : " + data + "/parties.json",
      "  items      : " + data + "/items.json",
  };
  for (const std::string& note : b.notes) lines.push_back("  ! " + note);
  lines.insert(lines.end(), {"  ready.", ""});
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Two vouchers from an earlier run, so the banner has a count to show.
void write_earlier_state(const Machine& machine) {
  fs::create_directories(machine.data());
  write_file(machine.earlier_state_file(),
             R"({"seen": {"Sales|ZRC-0001": {"baseline": true}, "Sales|ZRC-0002": {"baseline": true}}, )"
             R"("baselined": true})");
}

// One start: its settings, the banner it must print and where its bridge
// then answers.
struct Start {
  ProcessOptions options;
  Banner banner;
  std::string host = "127.0.0.1";
  unsigned short port = 0;
};

struct BannerCase {
  const char* name;
  // Changes the ordinary start; may skip the case.
  std::function<void(const Machine&, Start&)> vary;
};

void PrintTo(const BannerCase& c, std::ostream* out) {
  *out << c.name;
}

class StartupBanner : public testing::TestWithParam<BannerCase> {};

TEST_P(StartupBanner, ShowsTheSettingsInUseLineByLine) {
  Machine machine;
  write_earlier_state(machine);
  Start start;
  start.port = free_port();
  start.options = machine.options(start.port);
  start.banner.bridge = "http://127.0.0.1:" + std::to_string(start.port);
  start.banner.tally = *start.options.env.at("TALLY_URL");
  start.banner.platform = *start.options.env.at("QALVO_PLATFORM");
  start.banner.platform.pop_back();  // the trailing slash is not part of the address
  GetParam().vary(machine, start);
  if (testing::Test::IsSkipped()) return;

  BackgroundProcess agent(agent_argv(), start.options);
  ASSERT_TRUE(wait_ready(agent)) << agent.out() << agent.err();
  const std::string out = agent.out();
  EXPECT_EQ(out.substr(0, out.find(READY) + READY.size()), expected_banner(machine, start.banner));
  EXPECT_EQ(get_status(start.host, start.port), 200) << "no bridge at " << start.host << ":" << start.port;
  EXPECT_EQ(out.find(KEY), std::string::npos);
  EXPECT_EQ(agent.err().find(KEY), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Agent, StartupBanner,
    testing::Values(BannerCase{"Ordinary", [](const Machine&, Start&) {}},
                    BannerCase{"WithoutApiKey",
                               [](const Machine&, Start& start) {
                                 start.options.env["QALVO_API_KEY"] = std::nullopt;
                                 start.banner.key = "NOT SET - /send disabled";
                               }},
                    BannerCase{"BoundToEveryAddress",
                               [](const Machine&, Start& start) {
                                 start.options.env["AGENT_BIND_HOST"] = "0.0.0.0";
                                 start.banner.bridge = "http://0.0.0.0:" + std::to_string(start.port);
                               }},
                    // The bad number falls back to the standard port 9123. A loopback
                    // address of its own keeps that port clear of whatever else this
                    // machine runs there.
                    BannerCase{
                        "BadPortInSettingsFile",
                        [](const Machine& machine, Start& start) {
                          start.host = random_loopback();
                          start.port = 9123;
                          if (!can_listen(start.host, start.port))
                            GTEST_SKIP() << "port 9123 is not free on " << start.host;
                          const fs::path config = machine.dir / "agent.yaml";
                          write_file(config, "agent:\n  bind_host: " + start.host + "\n  bind_port: 91x3\n");
                          start.options.env["QALVO_AGENT_CONFIG"] = config.string();
                          start.options.env["AGENT_BIND_PORT"] = std::nullopt;
                          start.banner.bridge = "http://" + start.host + ":9123";
                          start.banner.config = config.string();
                          start.banner.notes = {"agent.bind_port: '91x3' is not a number - using 9123"};
                        }},
                    // Cut to 16 bits, 70000 would have been 4464.
                    BannerCase{"PortOutOfRange",
                               [](const Machine&, Start& start) {
                                 start.host = random_loopback();
                                 start.port = 9123;
                                 if (!can_listen(start.host, start.port))
                                   GTEST_SKIP() << "port 9123 is not free on " << start.host;
                                 start.options.env["AGENT_BIND_HOST"] = start.host;
                                 start.options.env["AGENT_BIND_PORT"] = "70000";
                                 start.banner.bridge = "http://" + start.host + ":9123";
                                 start.banner.notes = {
                                     "agent.bind_port: 70000 is not a port (1-65535) - using 9123"};
                               }}),
    [](const testing::TestParamInfo<BannerCase>& info) { return std::string(info.param.name); });

// ---- one agent per data folder ------------------------------------------------

TEST(Agent, SecondStartInTheSameDataFolderLeavesTheRunningAgentAlone) {
  Machine machine;
  BackgroundProcess tally({built_program("tally_sim").string(), "--sample", "--port", "0", "--port-file",
                           (machine.dir / "tally.port").string()});
  ASSERT_TRUE(wait_until([&] { return fs::exists(machine.dir / "tally.port"); })) << tally.err();
  const std::string tally_port = std::to_string(std::stoi(read_file(machine.dir / "tally.port")));

  const unsigned short port = free_port();
  ProcessOptions options = machine.options(port);
  options.env["TALLY_URL"] = "http://127.0.0.1:" + tally_port;
  options.env["TALLY_COMPANY"] = "Qalvo Oman SPC";
  options.env["QALVO_POLL_SECONDS"] = "1";
  options.env["QALVO_AUTOSEND"] = std::nullopt;
  BackgroundProcess first(agent_argv(), options);
  ASSERT_TRUE(wait_ready(first)) << first.out() << first.err();
  // A working agent: its state is on disk and stays as it is while nothing
  // new appears in TallyPrime.
  ASSERT_TRUE(wait_until([&] {
    return tally_agent::read_state_document(machine.state_file())
        .value_or(ordered_json::object())
        .value("baselined", false);
  })) << first.out()
      << first.err();
  const std::optional<ordered_json> state = tally_agent::read_state_document(machine.state_file());
  const std::string written = last_writes(machine.state_file());
  const std::string first_pid = std::to_string(first.pid());
  ASSERT_EQ(read_file(machine.lock_file()), first_pid);

  // Bound to every address, the second opens the status page at 127.0.0.1.
  ProcessOptions second_options = options;
  second_options.env["AGENT_BIND_HOST"] = "0.0.0.0";
  const std::vector<std::vector<std::string>> starts = {agent_argv({"--startup"}), agent_argv({})};
  for (std::size_t i = 0; i < starts.size(); ++i) {
    SCOPED_TRACE(starts[i].size() > 1 ? "with --startup" : "started plainly");
    const testing_support::ProcessResult second = testing_support::run_process(starts[i], second_options);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    const std::string head =
        "Qalvo Tally Agent\n"
        "  Already running - opening the status window instead of starting again.\n"
        "  (Two agents would each send every voucher, duplicating invoices\n"
        "   under the same number.)  lock: " +
        machine.lock_file().string() + "\n";
    EXPECT_EQ(second.out.substr(0, head.size()), head);
    // What follows is the window, or the web page in its place.
    EXPECT_GT(second.out.size(), head.size()) << second.out;
    EXPECT_EQ(second.out.find("  bridge "), std::string::npos) << second.out;
    // The opener runs detached and may write after the second has ended.
    ASSERT_TRUE(wait_until([&] { return line_count(machine.opened()) == i + 1; })) << second.out;
  }
  const std::string status_url = "http://127.0.0.1:" + std::to_string(port) + "/\n";
  EXPECT_EQ(read_file(machine.opened()), status_url + status_url);

  EXPECT_EQ(tally_agent::read_state_document(machine.state_file()), state);
  EXPECT_EQ(last_writes(machine.state_file()), written);
  EXPECT_EQ(read_file(machine.lock_file()), first_pid);
  EXPECT_EQ(get_status("127.0.0.1", port), 200);
  EXPECT_EQ(get_status("127.0.0.1", port, "/watch"), 200);
}

TEST(Agent, KilledAgentLeavesItsIdBehindAndTheNextTakesTheLock) {
  Machine machine;
  std::string killed_pid;
  {
    BackgroundProcess agent(agent_argv(), machine.options(free_port()));
    ASSERT_TRUE(wait_ready(agent)) << agent.out() << agent.err();
    killed_pid = std::to_string(agent.pid());
    EXPECT_EQ(read_file(machine.lock_file()), killed_pid);
    agent.kill();
  }
  EXPECT_EQ(read_file(machine.lock_file()), killed_pid);

  // Longer than any process id, so a rewrite in place would leave a tail.
  write_file(machine.lock_file(), killed_pid + "000000000000");
  const unsigned short port = free_port();
  BackgroundProcess next(agent_argv(), machine.options(port));
  ASSERT_TRUE(wait_ready(next)) << next.out() << next.err();
  EXPECT_EQ(next.out().find("Already running"), std::string::npos);
  EXPECT_EQ(read_file(machine.lock_file()), std::to_string(next.pid()));
  EXPECT_EQ(get_status("127.0.0.1", port), 200);
}

TEST(Agent, LockFileThatCannotBeCreatedLetsEveryAgentRun) {
  Machine machine;
  fs::create_directories(machine.lock_file());  // a folder where the file would be
  const unsigned short first_port = free_port();
  BackgroundProcess first(agent_argv(), machine.options(first_port));
  ASSERT_TRUE(wait_ready(first)) << first.out() << first.err();
  const unsigned short second_port = free_port();
  BackgroundProcess second(agent_argv(), machine.options(second_port));
  ASSERT_TRUE(wait_ready(second)) << second.out() << second.err();

  EXPECT_EQ(get_status("127.0.0.1", first_port), 200);
  EXPECT_EQ(get_status("127.0.0.1", second_port), 200);
  for (const BackgroundProcess* agent : {&first, &second}) {
    EXPECT_EQ(agent->out().rfind("Qalvo Tally Agent\n  bridge ", 0), 0u) << agent->out();
    EXPECT_EQ(agent->err().find("lock"), std::string::npos) << agent->err();
  }
}

// ---- start-up failure and stop ------------------------------------------------

TEST(Agent, PortHeldByAnotherProgramEndsStartWithoutBanner) {
  Machine machine;
  Listener held("127.0.0.1", 0);
  ProcessOptions options = machine.options(held.port());
  options.timeout_seconds = 30;
  const testing_support::ProcessResult result = testing_support::run_process(agent_argv(), options);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_FALSE(result.err.empty());
  EXPECT_EQ(result.out.find("Qalvo Tally Agent"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("ready."), std::string::npos) << result.out;
}

TEST(Agent, StopRequestAnswersWithTheStoppedPageThenEnds) {
  Machine machine;
  const unsigned short port = free_port();
  BackgroundProcess agent(agent_argv(), machine.options(port));
  ASSERT_TRUE(wait_ready(agent)) << agent.out() << agent.err();

  support::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/shutdown";
  request.timeout_seconds = 10;
  const support::HttpResponse reply = support::http_request(request);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, tally_agent::STOPPED_PAGE);
  EXPECT_NE(reply.body.find("The connector has stopped."), std::string::npos);

  EXPECT_EQ(agent.wait_for_exit(20), std::optional<int>(0)) << agent.out() << agent.err();
  const std::string out = agent.out();
  EXPECT_EQ(last_line(out), STOPPED_LINE) << out;
  EXPECT_EQ(out.substr(out.size() - STOPPED_LINE.size() - 1), STOPPED_LINE + "\n");
  EXPECT_EQ(get_status("127.0.0.1", port), 0) << "the bridge still answers";
}

// The installer's way to stop the agent before it replaces its programs.
TEST(Agent, StopOptionEndsTheRunningAgentAndReturnsOnlyOnceItHasEnded) {
  Machine machine;
  const unsigned short port = free_port();
  const ProcessOptions options = machine.options(port);
  const testing_support::ProcessResult idle = testing_support::run_process(agent_argv({"--stop"}), options);
  EXPECT_EQ(idle.exit_code, 0) << idle.out << idle.err;
  EXPECT_EQ(idle.out, "No agent is running.\n");

  BackgroundProcess agent(agent_argv(), options);
  ASSERT_TRUE(wait_ready(agent)) << agent.out() << agent.err();
  const testing_support::ProcessResult stop = testing_support::run_process(agent_argv({"--stop"}), options);
  EXPECT_EQ(stop.exit_code, 0) << stop.out << stop.err;
  EXPECT_EQ(stop.out, "The agent has stopped.\n");
  // Ended, not merely ending: the lock is free and the bridge is gone.
  EXPECT_FALSE(testing_support::process_running(static_cast<unsigned long>(agent.pid())));
  EXPECT_EQ(get_status("127.0.0.1", port), 0) << "the bridge still answers";
  EXPECT_EQ(last_line(agent.out()), STOPPED_LINE) << agent.out();
}

// ---- bounded under load ---------------------------------------------------------

// A loopback connection that sends nothing, held for the length of a scope.
class IdleConnection {
 public:
  explicit IdleConnection(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      const int error = errno;
      if (fd_ >= 0) ::close(fd_);
      throw std::system_error(error, std::generic_category(), "connect");
    }
  }
  ~IdleConnection() { ::close(fd_); }
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;

 private:
  int fd_ = -1;
};

support::HttpResponse post(unsigned short port, const std::string& path, const std::string& body) {
  support::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body;
  request.timeout_seconds = 20;
  return support::http_request(request);
}

TEST(AgentUnderLoad, IdleFloodOnFewDescriptorsLeavesHealthAnswering) {
  Machine machine;
  const unsigned short port = free_port();
  // The agent as started under a descriptor limit just below Linux's usual one.
  std::vector<std::string> argv = agent_argv();
  argv.insert(argv.begin(), {"/usr/bin/prlimit", "--nofile=1023:1023"});
  if (!fs::exists(argv.front())) GTEST_SKIP() << "no prlimit";
  BackgroundProcess agent(argv, machine.options(port));
  ASSERT_TRUE(wait_ready(agent)) << agent.out() << agent.err();

  std::vector<std::unique_ptr<IdleConnection>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<IdleConnection>(port));
  EXPECT_EQ(get_status("127.0.0.1", port), 200);
  idle.clear();
  EXPECT_TRUE(testing_support::process_running(static_cast<unsigned long>(agent.pid())))
      << agent.out() << agent.err();
  EXPECT_EQ(get_status("127.0.0.1", port), 200);
}

TEST(AgentUnderLoad, LargeJsonBodyIsRefusedAndAStateOfYearsLoads) {
  Machine machine;
  // A state of 60,000 vouchers, as a few years of a busy company leave.
  fs::create_directories(machine.data());
  std::string state = R"({"seen": {)";
  for (int i = 0; i < 60000; ++i) {
    if (i > 0) state += ", ";
    state += "\"Sales|ZRC-" + std::to_string(i) + R"(": {"baseline": true})";
  }
  state += R"(}, "baselined": true})";
  write_file(machine.earlier_state_file(), state);

  const unsigned short port = free_port();
  BackgroundProcess agent(agent_argv(), machine.options(port));
  ASSERT_TRUE(wait_ready(agent)) << agent.out() << agent.err();
  EXPECT_NE(agent.out().find("(60000 voucher(s) tracked)"), std::string::npos) << agent.out();

  std::string body = "{";
  for (int i = 0; i < 20000; ++i) body += (i ? ", \"m" : "\"m") + std::to_string(i) + "\": 1";
  body += "}";
  EXPECT_EQ(post(port, "/preview", body).status, 413);
  EXPECT_EQ(get_status("127.0.0.1", port), 200);
}

// A flood of requests is rationed in the log: the start-up notes stay in
// agent.log, the flood leaves a few lines and says how many it left out.
TEST(AgentUnderLoad, RequestLogKeepsTheStartupNotesUnderAFlood) {
  Machine machine;
  const unsigned short port = free_port();
  // Without console streams the agent writes into agent.log.
  std::string command = "exec";
  for (const std::string& arg : agent_argv()) command += " '" + arg + "'";
  command += " >&- 2>&-";
  BackgroundProcess agent({"/bin/sh", "-c", command}, machine.options(port));
  const fs::path log = machine.data() / "agent.log";
  ASSERT_TRUE(wait_until([&] { return get_status("127.0.0.1", port) == 200; }, 20));

  // Refused requests with long targets, from a few clients at once.
  const std::string path = "/" + std::string(60 * 1024, 'a');
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 500; ++i)
        if (get_status("127.0.0.1", port, path) == 0) break;
    });
  }
  for (auto& client : clients) client.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  get_status("127.0.0.1", port, path);  // one more, after the flood

  const std::string text = read_file(log);
  EXPECT_EQ(text.rfind("Qalvo Tally Agent\n", 0), 0u) << "the start-up notes stay first in the log";
  EXPECT_FALSE(fs::exists(fs::path(log.string() + ".1")));
  // A burst of 50, then 5 a second, each perhaps with its count of the left out.
  const std::size_t logged = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_LE(logged, 20 + 2 * (50 + static_cast<std::size_t>(5 * (seconds + 1))));
  EXPECT_NE(text.find("request line(s) not logged: too many requests"), std::string::npos);
  // The logged target: its first 200 characters.
  EXPECT_NE(text.find("\"GET /" + std::string(199, 'a') + " HTTP/1.1\" 404"), std::string::npos);
  EXPECT_EQ(text.find(std::string(200, 'a')), std::string::npos);
}

// The window's restart: a stop request, then a start 1.8 s after its
// reply. The old agent has a /status waiting on a TallyPrime that does not
// answer; it must be gone by then, lock and port free, or the new start
// finds it "already running" and no agent is left once it ends.
TEST(Agent, RestartWithARequestInFlightLeavesExactlyOneAgent) {
  constexpr int RESTARTS = 20;
  constexpr auto WINDOW_RESTART_DELAY = std::chrono::milliseconds(1800);
  Machine machine;
  SilentGateway gateway;
  const unsigned short port = free_port();
  ProcessOptions options = machine.options(port);
  options.env["TALLY_URL"] = "http://127.0.0.1:" + std::to_string(gateway.port());

  auto agent = std::make_unique<BackgroundProcess>(agent_argv(), options);
  ASSERT_TRUE(wait_ready(*agent)) << agent->out() << agent->err();
  for (int round = 0; round < RESTARTS; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round + 1));
    // The watcher's own call to TallyPrime is in flight first; then the
    // status request joins it.
    ASSERT_TRUE(wait_until([&] { return gateway.connections() > 0; }));
    const std::size_t before = gateway.connections();
    std::thread status([port] { get_status("127.0.0.1", port, "/status"); });
    const bool in_flight = wait_until([&] { return gateway.connections() > before; });

    support::HttpRequest stop;
    stop.method = "POST";
    stop.url = "http://127.0.0.1:" + std::to_string(port) + "/shutdown";
    stop.timeout_seconds = 10;
    const long stopped = support::http_request(stop).status;
    std::this_thread::sleep_for(WINDOW_RESTART_DELAY);
    auto next = std::make_unique<BackgroundProcess>(agent_argv(), options);
    const bool next_ready = wait_ready(*next);
    const std::optional<int> old_exit = agent->wait_for_exit(0.1);
    status.join();

    ASSERT_TRUE(in_flight) << "the status request never reached TallyPrime";
    ASSERT_EQ(stopped, 200);
    ASSERT_EQ(old_exit, std::optional<int>(0)) << "the stopped agent still runs\n" << agent->out();
    EXPECT_EQ(last_line(agent->out()), STOPPED_LINE) << agent->out();
    ASSERT_TRUE(next_ready) << next->out() << next->err();
    ASSERT_EQ(next->out().find("Already running"), std::string::npos) << next->out();
    agent = std::move(next);
  }
  EXPECT_EQ(get_status("127.0.0.1", port), 200);
  EXPECT_EQ(read_file(machine.lock_file()), std::to_string(agent->pid()));
}

}  // namespace
