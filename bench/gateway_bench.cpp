// Reading a large voucher register through the gateway client.
//
// The simulator runs as its own process, so the memory figures are the
// client's alone: peak_rss_over_reply is the growth of this process's peak
// resident memory during one read, divided by the reply's size.
#include "tally_connector/tally_envelopes.h"
#include "tally_connector/tally_gateway.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace {

constexpr int VOUCHERS = 10000;

long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return 0;
}

void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

class SimProcess {
 public:
  SimProcess() {
    auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    port_file_ = std::filesystem::temp_directory_path() / ("gateway_bench_port_" + std::to_string(getpid()));
    std::filesystem::remove(port_file_);
    std::string program = (dir / "tally_sim").string();
    std::string count = std::to_string(VOUCHERS);
    std::string port_file = port_file_.string();
    const char* argv[] = {program.c_str(), "--vouchers",      count.c_str(), "--port", "0",
                          "--port-file",   port_file.c_str(), nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      throw std::runtime_error("cannot start " + program);
    for (int i = 0; i < 600 && !std::filesystem::exists(port_file_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(port_file_);
    if (!(in >> port_)) throw std::runtime_error("the simulator did not report its port");
  }
  ~SimProcess() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::filesystem::remove(port_file_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
  std::filesystem::path port_file_;
};

void BM_get_vouchers(benchmark::State& state) {
  // Large blocks are mapped and returned to the system when freed, so every
  // read's resident growth is its own and not hidden by memory kept from the
  // previous one.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  static SimProcess sim;
  tally_connector::TallyGateway gateway = tally_connector::make_gateway(sim.url(), "Qalvo Oman SPC");
  auto [from, to] = tally_connector::register_period(gateway);
  size_t reply_bytes = tally_connector::tally_post(
                           gateway, tally_connector::voucher_register_envelope(gateway.company_xml, from, to))
                           .size();
  tally_connector::get_vouchers(gateway);  // fills the ledger-parent cache

  long peak_growth_kb = 0;
  size_t vouchers = 0;
  for (auto _ : state) {
    long before_kb = status_kb("VmRSS:");
    reset_peak_rss();
    auto result = tally_connector::get_vouchers(gateway);
    peak_growth_kb = std::max(peak_growth_kb, status_kb("VmHWM:") - before_kb);
    vouchers = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply_bytes));
  state.counters["vouchers"] = static_cast<double>(vouchers);
  state.counters["reply_MB"] = static_cast<double>(reply_bytes) / 1e6;
  state.counters["peak_rss_growth_MB"] = static_cast<double>(peak_growth_kb) * 1024 / 1e6;
  state.counters["peak_rss_over_reply"] =
      static_cast<double>(peak_growth_kb) * 1024 / static_cast<double>(reply_bytes);
}
BENCHMARK(BM_get_vouchers)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
