// Reading a large voucher register through the gateway client.
//
// BM_get_vouchers reads it over loopback in UTF-16, as TallyPrime answers.
// The simulator runs as its own process, so the memory figures are the
// client's alone: peak_rss_over_reply is the growth of this process's peak
// resident memory during its first read, divided by the reply's size.
//
// BM_register_stream runs the same reply's bytes, already in memory, through
// the reader (decoding, sanitising, parsing, reading vouchers) in the pieces
// a socket hands over; BM_expat_noop has expat alone parse the same bytes
// with callbacks that do nothing (expat reads UTF-16 itself). Both in the
// UTF-16 form TallyPrime sends and in UTF-8, in MiB/s of reply bytes.
#include "support/http_client.h"
#include "support/text_decoder.h"
#include "tally_connector/tally_envelopes.h"
#include "tally_connector/tally_gateway.h"
#include "tally_connector/voucher_register.h"
#include "tally_sim/tally_sim.h"

#include "proc_status.h"

#include <benchmark/benchmark.h>
#include <expat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int VOUCHERS = 10000;

using bench::status_kb;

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

// The reply's size in bytes, counted as it arrives.
size_t register_reply_bytes(const tally_connector::TallyGateway& gateway) {
  auto [from, to] = tally_connector::register_period(gateway);
  support::HttpRequest request;
  request.method = "POST";
  request.url = gateway.url;
  request.headers = {{"Content-Type", "text/xml; charset=utf-16"}};
  request.body = "\xFF\xFE" + support::encode_utf16le(
                                  tally_connector::voucher_register_envelope(gateway.company_xml, from, to));
  size_t bytes = 0;
  request.on_body = [&](const support::HttpResponse&, std::string_view piece) { bytes += piece.size(); };
  support::http_request(request);
  return bytes;
}

// Growth of the peak resident memory during the process's first register
// read. Nothing large has been allocated before it, so no memory that malloc
// kept from an earlier read can hide part of the growth; and the timed reads
// after it run with malloc's ordinary settings, as the agent's do (forcing
// large blocks to be mapped fresh and returned at once would make every
// read pay page faults the agent does not pay).
long first_read_peak_growth_kb(const tally_connector::TallyGateway& gateway) {
  long before_kb = status_kb("VmRSS:");
  reset_peak_rss();
  auto result = tally_connector::get_vouchers(gateway);
  benchmark::DoNotOptimize(result);
  return status_kb("VmHWM:") - before_kb;
}

void BM_get_vouchers(benchmark::State& state) {
  static SimProcess sim;
  tally_connector::TallyGateway gateway = tally_connector::make_gateway(sim.url(), "Qalvo Oman SPC");
  static const size_t reply_bytes = register_reply_bytes(gateway);
  // The ledger parents are fetched once per process; a read after that
  // costs the register alone.
  tally_connector::get_ledger_parent(gateway, "");
  static const long peak_growth_kb = first_read_peak_growth_kb(gateway);

  size_t vouchers = 0;
  for (auto _ : state) {
    auto result = tally_connector::get_vouchers(gateway);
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

// The register the simulator serves, as text and in both forms of bytes.
const std::string& register_utf8() {
  static const std::string text =
      tally_sim::render_voucher_reply(tally_sim::large_dataset(VOUCHERS)["companies"][0]);
  return text;
}

const std::string& register_bytes(bool utf16) {
  static const std::string utf16_bytes = support::encode_utf16le(register_utf8());
  return utf16 ? utf16_bytes : register_utf8();
}

// What libcurl hands over at a time.
constexpr size_t PIECE = 128 * 1024;

void BM_register_stream(benchmark::State& state, bool utf16) {
  const std::string& bytes = register_bytes(utf16);
  size_t vouchers = 0;
  for (auto _ : state) {
    std::vector<tally_connector::Voucher> read;
    tally_connector::ReplyStream stream(utf16 ? support::TextForm::utf16le : support::TextForm::detect,
                                        {"VOUCHER"}, [&](const support::XmlElement& element) {
                                          tally_connector::VoucherDraft draft;
                                          if (tally_connector::read_voucher(element, draft))
                                            read.push_back(std::move(draft.voucher));
                                        });
    for (size_t at = 0; at < bytes.size(); at += PIECE)
      stream.feed(std::string_view(bytes).substr(at, PIECE));
    stream.finish();
    if (stream.parse_error()) state.SkipWithError(stream.parse_error()->c_str());
    vouchers = read.size();
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["vouchers"] = static_cast<double>(vouchers);
  state.counters["reply_MB"] = static_cast<double>(bytes.size()) / 1e6;
}
BENCHMARK_CAPTURE(BM_register_stream, utf16, true)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_register_stream, utf8, false)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_expat_noop(benchmark::State& state, bool utf16) {
  const std::string& bytes = register_bytes(utf16);
  for (auto _ : state) {
    XML_Parser parser = XML_ParserCreate(utf16 ? "UTF-16LE" : "UTF-8");
    XML_SetElementHandler(
        parser, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
    XML_SetCharacterDataHandler(parser, [](void*, const XML_Char*, int) {});
    for (size_t at = 0; at < bytes.size(); at += PIECE) {
      const size_t size = std::min(PIECE, bytes.size() - at);
      if (XML_Parse(parser, bytes.data() + at, static_cast<int>(size), at + size == bytes.size()) !=
          XML_STATUS_OK) {
        state.SkipWithError(XML_ErrorString(XML_GetErrorCode(parser)));
        break;
      }
    }
    XML_ParserFree(parser);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK_CAPTURE(BM_expat_noop, utf16, true)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_expat_noop, utf8, false)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
