// What the agent costs while nothing happens in TallyPrime, on a register of
// 10,000 vouchers: one watcher cycle, and one /status as the window asks it
// every few seconds, with the change counter off (the whole register read
// each time) and on (counter:1).
//
// The TallyPrime simulator runs in this process. Reported per cycle or per
// request: the bytes of gateway replies received, the register exports
// asked of TallyPrime, and the CPU time of the calling thread (the agent's
// side; the simulator's serving threads are not in it).
#include "tally_agent/bridge.h"
#include "tally_agent/company_check.h"
#include "tally_agent/register_reader.h"
#include "tally_agent/watcher.h"
#include "tally_sim/tally_sim.h"
#include "test_support.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using tally_agent::Watcher;

constexpr int VOUCHERS = 10000;
const std::string COMPANY = "Qalvo Oman SPC";
constexpr double NOW = 1780272000.0;  // 2026-06-01T00:00:00Z

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The simulator with the register and a state file that has taken its
// baseline, shared by every benchmark.
struct IdleCompany {
  testing_support::TempDir dir;
  tally_sim::TallySim tally{tally_sim::large_dataset(VOUCHERS)};

  IdleCompany() {
    tally.start();
    tally.cache_voucher_reply(COMPANY);
    std::unique_ptr<Watcher> first = watcher(0);
    tally_agent::run_cycle(*first);
    if (tally_agent::snapshot(*first).tracked != VOUCHERS)
      throw std::runtime_error("the baseline did not record every voucher");
  }

  // A watcher on the saved state, with the counter off (0) or on.
  std::unique_ptr<Watcher> watcher(long long full_read_minutes) const {
    tally_agent::AgentSettings s;
    s.poll_seconds = 5;
    s.state_file = dir / "agent_state.db";
    s.auto_send = true;
    s.send_prefixes = {"ZRC-", "ZRS-"};
    s.send_prefix_label = "ZRC-, ZRS-";
    s.max_attempts = 60;
    s.full_read_minutes = full_read_minutes;
    tally_agent::SendPipeline p;
    p.gateway = tally_connector::make_gateway(tally.url(), COMPANY);
    p.gateway.period_from = "20260101";
    p.gateway.period_to = "20261231";
    p.api_base = "http://127.0.0.1:9/api/v1";  // nothing is sent
    p.api_key = [] { return std::string("bench-key"); };
    p.now = [] { return NOW; };
    auto w =
        std::make_unique<Watcher>(s, std::move(p), tally_agent::Clock{[] { return NOW; }, [](double) {}});
    tally_agent::load_state(*w);
    return w;
  }
};

IdleCompany& idle_company() {
  static IdleCompany company;
  return company;
}

long long minutes_of(const benchmark::State& state) {
  return state.range(0) ? 10 : 0;
}

// Runs `work` once per iteration and reports the per-iteration figures.
template <class Work>
void measure(benchmark::State& state, Work work) {
  tally_sim::TallySim& tally = idle_company().tally;
  tally.clear_requests();
  double cpu = 0;
  for (auto _ : state) {
    const double start = thread_cpu_seconds();
    work();
    cpu += thread_cpu_seconds() - start;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["gateway_bytes"] = static_cast<double>(tally.reply_bytes()) / n;
  // A full read asks one month per request; a read of changes is one.
  state.counters["register_requests"] =
      static_cast<double>(tally.requests_of(tally_sim::RequestKind::Vouchers).size() +
                          tally.requests_of(tally_sim::RequestKind::AlteredVouchers).size()) /
      n;
  state.counters["cpu_ms"] = cpu / n * 1e3;
}

void BM_idle_cycle(benchmark::State& state) {
  std::unique_ptr<Watcher> w = idle_company().watcher(minutes_of(state));
  tally_agent::run_cycle(*w);  // the first cycle of a process always reads
  const auto before = tally_agent::snapshot(*w);
  measure(state, [&] { tally_agent::run_cycle(*w); });
  const auto after = tally_agent::snapshot(*w);
  if (after.status.last_error) state.SkipWithError(after.status.last_error->c_str());
  if (after.status.recent.size() != before.status.recent.size() || after.tracked != before.tracked)
    state.SkipWithError("an idle cycle found something new");
}

void BM_status_unchanged(benchmark::State& state) {
  std::unique_ptr<Watcher> w = idle_company().watcher(minutes_of(state));
  tally_agent::BridgeSettings settings{"127.0.0.1",  9123, idle_company().tally.url(), "", COMPANY,
                                       std::nullopt, ""};
  tally_agent::Handler handler(*w, settings, [] {});
  support::ServerRequest request;
  request.method = "GET";
  request.target = "/status";
  request.version = "HTTP/1.1";
  request.headers = {{"Host", "127.0.0.1:9123"}};
  std::size_t reply_bytes = 0;
  auto status = [&] {
    support::ServerResponse response = handler(request);
    if (response.status != 200 || response.body.find("\"voucher_count\": 10000") == std::string::npos)
      throw std::runtime_error("/status did not list the register: " + response.body.substr(0, 200));
    reply_bytes = response.body.size();
  };
  try {
    status();  // the first request reads
    measure(state, status);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
}

// The small gateway requests an idle cycle and /status are made of: the
// ping (/status), the company (/status), the open companies (the cycle's
// company check) and the counter (both).
void BM_small_request(benchmark::State& state) {
  std::unique_ptr<Watcher> w = idle_company().watcher(10);
  const tally_connector::TallyGateway& gateway = w->pipeline.gateway;
  const std::function<void()> requests[] = {
      [&] { benchmark::DoNotOptimize(tally_connector::gateway_ping(gateway, 5)); },
      [&] { benchmark::DoNotOptimize(tally_connector::get_company(gateway)); },
      [&] { benchmark::DoNotOptimize(tally_agent::_company_loaded(gateway)); },
      [&] { benchmark::DoNotOptimize(tally_agent::read_counter(gateway)); },
  };
  static const char* const NAMES[] = {"ping", "company", "open companies", "counter"};
  state.SetLabel(NAMES[state.range(0)]);
  measure(state, requests[state.range(0)]);
}

BENCHMARK(BM_small_request)->DenseRange(0, 3)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_idle_cycle)->ArgName("counter")->Arg(0)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_idle_cycle)->ArgName("counter")->Arg(1)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_status_unchanged)->ArgName("counter")->Arg(0)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_status_unchanged)->ArgName("counter")->Arg(1)->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
