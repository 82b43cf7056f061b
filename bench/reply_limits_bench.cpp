// What an endless VOUCHER element costs the register reader: the simulator
// streams one that never ends, and the read goes on, dropping it, until the
// reply passes the gateway's limit (256 MB, the floor). peak_rss_growth_MB
// is the growth of this process's peak resident memory over the read; it
// stays near the voucher limit (4 MB) however long the element runs, where
// holding the element would grow with it.
#include "support/http_client.h"
#include "tally_connector/tally_gateway.h"
#include "tally_sim/tally_sim.h"

#include "proc_status.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace {

using bench::status_kb;

void BM_endless_voucher(benchmark::State& state) {
  tally_sim::TallySim sim(tally_sim::sample_dataset());
  sim.start();
  sim.set_fault(tally_sim::RequestKind::Vouchers,
                {.type = tally_sim::Fault::Type::LargeVoucher, .size_bytes = 0, .voucher = {}});
  tally_connector::TallyGateway gateway = tally_connector::make_gateway(sim.url(), "Qalvo Oman SPC");
  long growth_kb = 0;
  for (auto _ : state) {
    const long before_kb = status_kb("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    try {
      tally_connector::read_voucher_register(gateway);
      state.SkipWithError("the endless reply was read to its end");
    } catch (const support::HttpTransportError&) {
    }
    growth_kb = std::max(growth_kb, status_kb("VmHWM:") - before_kb);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gateway.register_reply_limit));
  state.counters["reply_MB"] = static_cast<double>(gateway.register_reply_limit) / 1e6;
  state.counters["peak_rss_growth_MB"] = static_cast<double>(growth_kb) * 1024 / 1e6;
}
BENCHMARK(BM_endless_voucher)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
