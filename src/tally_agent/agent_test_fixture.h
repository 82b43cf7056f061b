// What the agent's tests share: a company in the TallyPrime simulator, the
// platform simulator, and a watcher on a clock the test moves by hand.
#pragma once

#include "platform_sim/platform_sim.h"
#include "support/decimal.h"
#include "tally_agent/state_store.h"
#include "tally_agent/watcher.h"
#include "tally_sim/tally_sim.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tally_agent::testing_fixture {

inline const std::string KEY = "test-key";
inline const std::string COMPANY = "Qalvo Oman SPC";
// VAT number OM1200334455, on Peppol.
inline const std::string BUYER = "Al Noor Trading LLC";
// VAT number OM1300445566, not on Peppol.
inline const std::string OTHER_BUYER = "Gulf Steel LLC";
// 2026-06-01T00:00:00Z
inline constexpr double START = 1780272000.0;
// Muscat: four hours ahead of UTC.
inline constexpr double MUSCAT_OFFSET = 4 * 3600;

// A voucher of the simulator's dataset: one line of `amount` with 5 % VAT,
// balanced by the party's entry.
inline ordered_json sim_voucher(const std::string& number, const std::string& amount = "100.000",
                                const std::string& party = BUYER,
                                const std::string& type = "OM Tax Invoice") {
  const support::Decimal net = support::Decimal::from_text(amount);
  const support::Decimal vat = (net * 5).divide(100).quantize(-3);
  return {{"number", number},
          {"type", type},
          {"date", "20260601"},
          {"party", party},
          {"items", ordered_json::array({{{"name", "Rebar"}, {"qty", "10 Nos"}, {"amount", amount}}})},
          {"ledgers", ordered_json::array({{{"name", party}, {"amount", (-(net + vat)).to_string()}},
                                           {{"name", "Output VAT 5%"}, {"amount", vat.to_string()}}})}};
}

inline ordered_json sim_dataset(std::vector<ordered_json> vouchers) {
  ordered_json company = {
      {"name", COMPANY},
      {"vatin", "OM1100223344"},
      {"country", "Oman"},
      {"ledgers",
       ordered_json::array({{{"name", BUYER}, {"parent", "Sundry Debtors"}, {"vatin", "OM1200334455"}},
                            {{"name", OTHER_BUYER}, {"parent", "Sundry Debtors"}, {"vatin", "OM1300445566"}},
                            {{"name", "Walk-in Customer"}, {"parent", "Sundry Debtors"}},
                            {{"name", "Output VAT 5%"}, {"parent", "Duties & Taxes"}}})},
      {"vouchers", ordered_json(std::move(vouchers))}};
  return {{"companies", ordered_json::array({company})}};
}

class AgentTest : public ::testing::Test {
 public:
  void SetUp() override {
    tally.start();
    platform.set_api_keys({KEY});
    platform.add_participant(platform_sim::parse_participant("0248:OM1200334455"));
    // The platform records its transactions on the test's clock.
    platform.set_clock([this] {
      return std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::duration<double>(now)));
    });
    platform.start();
  }

  void set_vouchers(std::vector<ordered_json> vouchers) {
    tally.set_dataset(sim_dataset(std::move(vouchers)));
  }

  SendPipeline pipeline() {
    SendPipeline p;
    p.gateway = tally_connector::make_gateway(tally.url(), COMPANY);
    if (local_offset) {
      // The default period, from the date on the test's clock in a zone
      // `local_offset` seconds ahead of UTC.
      p.gateway.today = [this] {
        const auto seconds = std::chrono::seconds(static_cast<long long>(now + *local_offset));
        return std::chrono::year_month_day{
            std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(seconds))};
      };
    } else {
      p.gateway.period_from = "20260101";
      p.gateway.period_to = "20261231";
    }
    p.api_base = platform.api_base();
    p.api_key = [this] { return key; };
    p.now = [this] { return now; };
    p.platform_timeout = 5;
    return p;
  }

  AgentSettings settings(bool auto_send = true, long long max_attempts = 60) {
    AgentSettings s;
    s.poll_seconds = 5;
    s.state_file = state_file;
    s.auto_send = auto_send;
    s.send_prefixes = {"ZRC-", "ZRS-"};
    s.send_prefix_label = "ZRC-, ZRS-";
    s.max_attempts = max_attempts;
    s.full_read_minutes = full_read_minutes;
    return s;
  }

  // A watcher as the agent starts one: settings, then the state file.
  Watcher& start(bool auto_send = true, long long max_attempts = 60) {
    watcher = std::make_unique<Watcher>(settings(auto_send, max_attempts), pipeline(),
                                        Clock{[this] { return now; }, [](double) {}});
    load_state(*watcher);
    return *watcher;
  }

  void cycle(double seconds_later = 0) {
    now += seconds_later;
    run_cycle(*watcher);
  }

  ordered_json entry(const std::string& number, const std::string& type = "OM Tax Invoice") {
    std::lock_guard lock(watcher->_state_lock);
    const ordered_json* found = watcher->state.find(type + "|" + number);
    return found ? *found : ordered_json(nullptr);
  }

  WatchStatus status() { return snapshot(*watcher).status; }

  // A state file of an earlier version, imported when the watcher starts.
  void write_earlier_state(const std::string& json) {
    testing_support::write_file(earlier_state_file(state_file), json);
  }

  // The state as its database holds it; null when there is none.
  ordered_json stored_state() const { return read_state_document(state_file).value_or(nullptr); }

  // Forgets everything saved, for the next start.
  void remove_state() {
    if (watcher) {
      std::lock_guard lock(watcher->_state_lock);
      watcher->state_store.reset();  // Windows removes no file that is open
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::path file = state_file;
      file += suffix;
      std::filesystem::remove(file);
    }
  }

  int submissions(const std::string& number) { return platform.submissions(number); }

  // Requests of that kind the simulated TallyPrime has answered.
  std::size_t asked(tally_sim::RequestKind kind) { return tally.requests_of(kind).size(); }

  // Full register reads the simulated TallyPrime has answered: a read asks
  // one month per request, starting with the first day of the period.
  std::size_t full_reads() {
    const std::string first =
        "<SVFROMDATE>" + tally_connector::register_period(pipeline().gateway).first + "</SVFROMDATE>";
    std::size_t reads = 0;
    for (const auto& request : tally.requests_of(tally_sim::RequestKind::Vouchers))
      reads += request.body.find(first) != std::string::npos;
    return reads;
  }

  testing_support::TempDir dir;
  std::filesystem::path state_file = dir / "agent_state.db";
  tally_sim::TallySim tally{sim_dataset({})};
  platform_sim::PlatformSim platform;
  std::string key = KEY;
  double now = START;
  long long full_read_minutes = 10;
  // Set: the gateway asks its default period, on the local date of `now`
  // this many seconds ahead of UTC. Unset: the fixed year 2026.
  std::optional<double> local_offset;
  std::unique_ptr<Watcher> watcher;
};

}  // namespace tally_agent::testing_fixture
