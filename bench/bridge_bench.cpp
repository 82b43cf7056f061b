// The agent's bridge under the clerk's window and the portal: GET /watch
// from 1, 8, 64 and 512 clients at once, each request on a connection of its
// own (the bridge closes after every reply; it serves 64 at a time, so past
// that newcomers push out connections still waiting for their request, or
// are refused: "failed" counts those), and the agent's resident memory after
// start and after 10,000 requests.
//
// The real program runs as its own process, as it does at the clerk's desk:
// the benchmark's CPU and memory are not the agent's. The TallyPrime and
// platform simulators run in this process; the agent has sent 20 vouchers
// before the clock starts, so /watch answers with a full recent list, and
// its watcher keeps polling every 5 seconds (the default) throughout.
#include "platform_sim/platform_sim.h"
#include "tally_sim/tally_sim.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using nlohmann::ordered_json;

const std::string COMPANY = "Qalvo Oman SPC";
const std::string KEY = "bench-key";
// Entered after the agent's first look at the register, so it sends them:
// more than the recent list holds.
constexpr int NEW_VOUCHERS = 20;
constexpr int MEMORY_REQUESTS = 10000;

// ---- one request --------------------------------------------------------

struct Reply {
  bool ok = false;  // a whole "200" reply arrived
  std::string text;
};

// GET /watch on a connection of its own, read until the bridge closes it.
Reply get(unsigned short port, const std::string& target = "/watch") {
  Reply reply;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return reply;
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return reply;
    }
    sent += static_cast<std::size_t>(n);
  }
  char buffer[8192];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return reply;
    }
    reply.text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  const std::size_t head_end = reply.text.find("\r\n\r\n");
  reply.ok = reply.text.rfind("HTTP/1.0 200 ", 0) == 0 && head_end != std::string::npos &&
             reply.text.size() > head_end + 4;
  return reply;
}

std::string body_of(const Reply& reply) {
  const std::size_t head_end = reply.text.find("\r\n\r\n");
  return head_end == std::string::npos ? std::string() : reply.text.substr(head_end + 4);
}

// ---- the agent as a process ---------------------------------------------

unsigned short free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("no free port");
  close(fd);
  return ntohs(address.sin_port);
}

// A field of /proc/PID/status in kB.
long status_kb(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  throw std::runtime_error("no " + field + " for process " + std::to_string(pid));
}

// User plus system CPU seconds the process (or, with `thread`, one of its
// threads) has used so far.
double cpu_seconds(int pid, int thread = 0) {
  const std::string path = "/proc/" + std::to_string(pid) +
                           (thread ? "/task/" + std::to_string(thread) + "/stat" : std::string("/stat"));
  std::ifstream in(path);
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold blanks itself.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

ordered_json without_vouchers(ordered_json dataset) {
  dataset["companies"][0]["vouchers"] = ordered_json::array();
  return dataset;
}

bool starts_with_any(const std::string& name, const std::vector<std::string>& prefixes) {
  for (const auto& prefix : prefixes)
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

// qalvo_tally_agent --startup in a data folder of its own, against the
// simulators, with auto-send on. Ready once its watcher has sent what was
// entered after its first look.
class Agent {
 public:
  Agent() : tally_(without_vouchers(tally_sim::large_dataset(NEW_VOUCHERS))) {
    tally_.start();
    platform_.set_api_keys({KEY});
    platform_.start();
    port_ = free_port();
    spawn();
    try {
      // The first look records the (empty) register as found.
      wait_for_watch("its first look at the register", 30, [](const ordered_json& w) {
        for (const auto& entry : w.value("recent", ordered_json::array()))
          if (entry.value("voucher", "").rfind("baselined", 0) == 0) return true;
        return false;
      });
      tally_.set_dataset(tally_sim::large_dataset(NEW_VOUCHERS));
      wait_for_watch("sending the new vouchers", 60, [](const ordered_json& w) {
        return w.value("sent", 0) + w.value("failed", 0) >= NEW_VOUCHERS;
      });
    } catch (...) {
      stop();
      throw;
    }
    watch_bytes_ = body_of(get(port_)).size();
  }
  ~Agent() { stop(); }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  unsigned short port() const { return port_; }
  int pid() const { return pid_; }
  std::size_t watch_bytes() const { return watch_bytes_; }
  long rss_kb() const { return status_kb(pid_, "VmRSS"); }

 private:
  void spawn() {
    const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    const std::string program = (bin / "qalvo_tally_agent").string();
    // The benchmark's own settings must not leak into the agent.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!starts_with_any(entry, {"QALVO_", "TALLY_", "AGENT_", "APPDATA=", "HOME="})) env.push_back(entry);
    }
    env.push_back("APPDATA=" + home_.path().string());
    env.push_back("HOME=" + home_.path().string());
    env.push_back("AGENT_BIND_PORT=" + std::to_string(port_));
    env.push_back("TALLY_URL=" + tally_.url());
    env.push_back("TALLY_COMPANY=" + COMPANY);
    env.push_back("TALLY_PERIOD_FROM=20260101");
    env.push_back("TALLY_PERIOD_TO=20261231");
    env.push_back("QALVO_PLATFORM=" + platform_.url());
    env.push_back("QALVO_API_KEY=" + KEY);
    env.push_back("QALVO_AUTOSEND=1");
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const std::string out = (home_ / "agent.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, home_.path().c_str());
    const char* argv[] = {program.c_str(), "--startup", nullptr};
    const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
  }

  template <class Ready>
  void wait_for_watch(const std::string& what, double seconds, Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::string last = "(no reply)";
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the agent ended before " + what + ":\n" +
                                 testing_support::read_file(home_ / "agent.out"));
      }
      const Reply reply = get(port_);
      if (reply.ok) {
        last = body_of(reply);
        const ordered_json watch = ordered_json::parse(body_of(reply), nullptr, false);
        if (watch.is_object() && ready(watch)) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("the agent did not finish " + what + " in time; /watch: " + last + "\n" +
                             testing_support::read_file(home_ / "agent.out"));
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  testing_support::TempDir home_;
  tally_sim::TallySim tally_;
  platform_sim::PlatformSim platform_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
  std::size_t watch_bytes_ = 0;
};

// `total` requests from `clients` threads; the number that failed.
long run_requests(unsigned short port, int clients, int total) {
  std::atomic<int> next{0};
  std::atomic<long> failed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      while (next.fetch_add(1) < total)
        if (!get(port).ok) failed.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  return failed.load();
}

// ---- throughput ---------------------------------------------------------

// Started by the first throughput benchmark; nullptr (and `error` set) when
// it could not be.
Agent* shared_agent(std::string& error) {
  static std::string start_error;
  static std::unique_ptr<Agent> agent = [] {
    try {
      return std::make_unique<Agent>();
    } catch (const std::exception& e) {
      start_error = e.what();
      return std::unique_ptr<Agent>();
    }
  }();
  error = start_error;
  return agent.get();
}

// Each benchmark thread is one client; Time is the wall time over all
// requests (one client alone: its wait for a reply). The CPU counters are
// per request: the whole agent's, the part spent on its main thread (which
// accepts every connection and starts its thread, so serves them one at a
// time) and this process's, the clients'.
void BM_watch_requests(benchmark::State& state) {
  std::string error;
  Agent* started = shared_agent(error);
  if (!started) {
    state.SkipWithError(error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  Agent& agent = *started;
  double agent_cpu = 0, accept_cpu = 0, client_cpu = 0;
  if (state.thread_index() == 0) {
    agent_cpu = cpu_seconds(agent.pid());
    accept_cpu = cpu_seconds(agent.pid(), agent.pid());
    client_cpu = own_cpu_seconds();
  }
  long failed = 0;
  for (auto _ : state)
    if (!get(agent.port()).ok) ++failed;

  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["failed"] = static_cast<double>(failed);
  if (state.thread_index() == 0) {
    const double requests = static_cast<double>(state.iterations()) * state.threads();
    state.counters["agent_cpu_us_per_request"] = (cpu_seconds(agent.pid()) - agent_cpu) / requests * 1e6;
    state.counters["accept_thread_cpu_us_per_request"] =
        (cpu_seconds(agent.pid(), agent.pid()) - accept_cpu) / requests * 1e6;
    state.counters["client_cpu_us_per_request"] = (own_cpu_seconds() - client_cpu) / requests * 1e6;
    state.counters["reply_bytes"] = static_cast<double>(agent.watch_bytes());
  }
}

// ---- memory -------------------------------------------------------------

// A fresh agent: its resident memory once ready, after 10,000 /watch
// requests from `clients` at once, and after 10,000 more (growth that goes
// on is a leak; growth that stops is the allocator keeping what it had).
void BM_agent_memory(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::optional<Agent> started;
    try {
      started.emplace();
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    Agent& agent = *started;
    const long start_kb = agent.rss_kb();
    long failed = run_requests(agent.port(), clients, MEMORY_REQUESTS);
    const long after_kb = agent.rss_kb();
    failed += run_requests(agent.port(), clients, MEMORY_REQUESTS);
    const long after_twice_kb = agent.rss_kb();
    state.counters["rss_start_MB"] = static_cast<double>(start_kb) / 1024;
    state.counters["rss_after_10k_MB"] = static_cast<double>(after_kb) / 1024;
    state.counters["rss_after_20k_MB"] = static_cast<double>(after_twice_kb) / 1024;
    state.counters["rss_peak_MB"] = static_cast<double>(status_kb(agent.pid(), "VmHWM")) / 1024;
    state.counters["threads_after"] = static_cast<double>(status_kb(agent.pid(), "Threads"));
    state.counters["failed"] = static_cast<double>(failed);
  }
}

BENCHMARK(BM_watch_requests)
    ->Threads(1)
    ->Threads(8)
    ->Threads(64)
    ->Threads(512)
    ->UseRealTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_agent_memory)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
