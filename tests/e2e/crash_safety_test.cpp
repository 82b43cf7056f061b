// The agent killed at arbitrary instants and started again, against the
// real simulator programs: a voucher never reaches the platform twice, and
// one whose transmission was cut off is held rather than sent again, until
// the platform's transaction list settles it.
#include "support/decimal.h"
#include "support/http_client.h"
#include "tally_agent/send_pipeline.h"
#include "tally_agent/state_store.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_support::BackgroundProcess;
using testing_support::built_program;
using testing_support::ProcessOptions;
using testing_support::read_file;
using testing_support::read_port_file;
using testing_support::wait_until;

const std::string KEY = "crash-test-key";
const std::string COMPANY = "Qalvo Oman SPC";

// The agent's environment in these tests: auto-send on for "ZRC-", a poll a
// second, nothing taken from the caller's own settings.
std::map<std::string, std::optional<std::string>> agent_env(const std::filesystem::path& appdata,
                                                            const std::string& tally_url,
                                                            const std::string& platform_url) {
  return {{"APPDATA", appdata.string()},
          {"TALLY_URL", tally_url},
          {"TALLY_COMPANY", COMPANY},
          {"TALLY_PERIOD_FROM", "20260101"},
          {"TALLY_PERIOD_TO", "20261231"},
          {"QALVO_PLATFORM", platform_url},
          {"QALVO_API_KEY", KEY},
          {"QALVO_AUTOSEND", "1"},
          {"QALVO_AUTOSEND_PREFIX", "ZRC-"},
          {"QALVO_POLL_SECONDS", "1"},
          {"QALVO_MAX_ATTEMPTS", std::nullopt},
          {"QALVO_AGENT_CONFIG", std::nullopt},
          {"AGENT_BIND_HOST", std::nullopt}};
}
const std::string BUYER = "Al Noor Trading LLC";  // OM1200334455, on Peppol
const std::string TYPE = "OM Tax Invoice";

constexpr int ROUNDS = 24;
// Long against the few milliseconds the rest of a send takes, so many kills
// land while an invoice is on its way.
constexpr const char* REPLY_DELAY = "0.4";
constexpr int LONGEST_RUN_MS = 1500;

// One line of `amount` with 5 % VAT, balanced by the buyer's entry.
ordered_json voucher(const std::string& number, const std::string& amount, const std::string& type = TYPE) {
  const support::Decimal net = support::Decimal::from_text(amount);
  const support::Decimal vat = (net * 5).divide(100).quantize(-3);
  return {{"number", number},
          {"type", type},
          {"date", "20260601"},
          {"party", BUYER},
          {"items", ordered_json::array({{{"name", "Rebar"}, {"qty", "10 Nos"}, {"amount", amount}}})},
          {"ledgers", ordered_json::array({{{"name", BUYER}, {"amount", (-(net + vat)).to_string()}},
                                           {{"name", "Output VAT 5%"}, {"amount", vat.to_string()}}})}};
}

std::string dataset(const std::vector<ordered_json>& vouchers) {
  ordered_json company = {
      {"name", COMPANY},
      {"vatin", "OM1100223344"},
      {"country", "Oman"},
      {"ledgers",
       ordered_json::array({{{"name", BUYER}, {"parent", "Sundry Debtors"}, {"vatin", "OM1200334455"}},
                            {{"name", "Output VAT 5%"}, {"parent", "Duties & Taxes"}}})},
      {"vouchers", vouchers}};
  return ordered_json{{"companies", ordered_json::array({company})}}.dump();
}

// tally_sim follows the file; it must never see half of it.
void replace_file(const fs::path& path, const std::string& content) {
  fs::path tmp = path;
  tmp += ".tmp";
  testing_support::write_file(tmp, content);
  fs::rename(tmp, path);
}

int count_of(const std::string& text, const std::string& needle) {
  int count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

// The state file as it is now; nullopt when there is none yet. A file that
// is not JSON comes back as a discarded value.
std::optional<ordered_json> read_state(const fs::path& path) {
  return tally_agent::read_state_document(path);
}

// The state as the database holds it, for a failure's message.
std::string state_text(const fs::path& path) {
  return read_state(path).value_or(ordered_json("(none)")).dump();
}

const ordered_json* entry_of(const ordered_json& state, const std::string& number) {
  if (!state.is_object() || !state.contains("seen") || !state["seen"].is_object()) return nullptr;
  auto found = state["seen"].find(TYPE + "|" + number);
  return found == state["seen"].end() ? nullptr : &*found;
}

bool accepted(const ordered_json* entry) {
  return entry && entry->value("ok", false) == true;
}

bool held_as_interrupted(const ordered_json* entry) {
  return entry && entry->value("ok", true) == false &&
         entry->value("error", "") == tally_agent::INTERRUPTED_TEXT;
}

TEST(CrashSafety, AgentKilledAtRandomInstantsSendsEveryVoucherAtMostOnce) {
  testing_support::TempDir dir;
  const fs::path data_file = dir / "tally.json";
  const fs::path state_file = dir.path() / "appdata" / "Qalvo" / "TallyAgent" / "agent_state.db";

  // Vouchers from before the connector's first start: recorded, never sent.
  std::vector<ordered_json> vouchers = {voucher("ZRC-0001", "100.000"),
                                        voucher("INV-0001", "50.000", "Sales")};
  replace_file(data_file, dataset(vouchers));

  BackgroundProcess tally({built_program("tally_sim"), "--data", data_file.string(), "--port", "0",
                           "--port-file", (dir / "tally.port").string()});
  BackgroundProcess platform({built_program("platform_sim"), "--port", "0", "--port-file",
                              (dir / "platform.port").string(), "--api-key", KEY, "--participant",
                              "0248:OM1200334455", "--reply-delay", REPLY_DELAY});
  const std::string tally_port = read_port_file(dir / "tally.port");
  const std::string platform_port = read_port_file(dir / "platform.port");
  ASSERT_FALSE(tally_port.empty()) << tally.err();
  ASSERT_FALSE(platform_port.empty()) << platform.err();
  const std::string platform_url = "http://127.0.0.1:" + platform_port;

  ProcessOptions options;
  options.working_dir = dir.path();
  options.env = agent_env(dir / "appdata", "http://127.0.0.1:" + tally_port, platform_url);
  // The shipped agent, without its window; a port of its own on every start,
  // as the last one may still be closing.
  const auto start_agent = [&] {
    options.env["AGENT_BIND_PORT"] = std::to_string(testing_support::free_port());
    return std::make_unique<BackgroundProcess>(
        std::vector<std::string>{built_program("qalvo_tally_agent").string(), "--startup"}, options);
  };

  // The first start takes the baseline before anything new exists.
  {
    const auto agent = start_agent();
    const bool baselined = wait_until([&] {
      std::optional<ordered_json> state = read_state(state_file);
      return state && state->is_object() && state->value("baselined", false) == true;
    });
    ASSERT_TRUE(baselined) << agent->out() << agent->err();
  }

  std::mt19937 random(20260601);  // the same spread on every run
  std::vector<std::string> added;
  int rounds_with_new_hold = 0;
  int holds_seen = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    const int count = 1 + static_cast<int>(random() % 2);
    for (int i = 0; i < count; ++i) {
      const std::string number = "ZRC-" + std::to_string(1001 + added.size());
      vouchers.push_back(voucher(number, std::to_string(100 + added.size()) + ".000"));
      added.push_back(number);
    }
    // Waiting for the reload makes every round's vouchers new to the run
    // that is killed.
    const int reloads = count_of(tally.err(), "tally_sim: reloaded");
    replace_file(data_file, dataset(vouchers));
    ASSERT_TRUE(wait_until([&] { return count_of(tally.err(), "tally_sim: reloaded") > reloads; }))
        << tally.err();

    const auto run_for = std::chrono::milliseconds(random() % (LONGEST_RUN_MS + 1));
    {
      const auto agent = start_agent();
      std::this_thread::sleep_for(run_for);
    }  // SIGKILL

    std::optional<ordered_json> state = read_state(state_file);
    if (!state) continue;
    ASSERT_TRUE(state->is_object()) << "round " << round << ": " << state_text(state_file);
    ASSERT_TRUE(state->contains("seen") && (*state)["seen"].is_object()) << "round " << round;
    int holds = 0;
    for (const std::string& number : added) holds += held_as_interrupted(entry_of(*state, number));
    if (holds > holds_seen) ++rounds_with_new_hold;
    holds_seen = holds;
  }

  // An interrupted transmission is held for good, so what was held before
  // the last run is the only hold a settled state may show.
  std::set<std::string> held_before;
  if (std::optional<ordered_json> state = read_state(state_file)) {
    for (const std::string& number : added)
      if (held_as_interrupted(entry_of(*state, number))) held_before.insert(number);
  }
  ordered_json final_state;
  {
    const auto agent = start_agent();
    const bool settled = wait_until(
        [&] {
          std::optional<ordered_json> state = read_state(state_file);
          if (!state) return false;
          for (const std::string& number : added) {
            const ordered_json* entry = entry_of(*state, number);
            if (!accepted(entry) && !(held_before.count(number) && held_as_interrupted(entry))) return false;
          }
          final_state = *state;
          return true;
        },
        60);
    agent->terminate();
    ASSERT_TRUE(settled) << state_text(state_file) << "\n" << agent->out() << agent->err();
  }
  for (const auto& item : fs::directory_iterator(state_file.parent_path()))
    EXPECT_EQ(item.path().filename().string().find("agent_state.db.bad"), std::string::npos)
        << "the state file was set aside: " << item.path();

  support::HttpRequest request;
  request.url = platform_url + "/peppol-api/api/v1/transactions?limit=500";
  request.headers = {{"X-API-Key", KEY}};
  const support::HttpResponse reply = support::http_request(request);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const ordered_json listed = ordered_json::parse(reply.body);
  std::map<std::string, int> on_platform;
  for (const ordered_json& transaction : listed.at("transactions"))
    ++on_platform[transaction.at("document_number").get<std::string>()];

  for (const auto& [number, times] : on_platform)
    EXPECT_LE(times, 1) << number << " was accepted " << times << " times";
  EXPECT_EQ(on_platform.count("ZRC-0001"), 0u) << "a baseline voucher was sent";

  int sent_cleanly = 0;
  int settled = 0;
  int held_on_platform = 0;
  int held_not_on_platform = 0;
  for (const std::string& number : added) {
    const ordered_json* entry = entry_of(final_state, number);
    const bool listed_once = on_platform[number] == 1;
    if (accepted(entry)) {
      // Sent with its reply, or held and then found in the transaction list.
      ++(entry->contains("note") ? settled : sent_cleanly);
      EXPECT_TRUE(listed_once) << number << " is recorded as sent but the platform does not have it";
    } else {
      EXPECT_TRUE(held_as_interrupted(entry)) << number << ": " << (entry ? entry->dump() : "no entry");
      ++(listed_once ? held_on_platform : held_not_on_platform);
    }
  }
  // Without a hold the kills never hit a transmission and the test proved
  // nothing about the marker. Held entries the platform took settle as sent,
  // so the holds are counted as they appeared.
  EXPECT_GT(rounds_with_new_hold, 0) << "no kill landed inside a transmission";

  std::cout << "  " << ROUNDS << " rounds, " << added.size() << " vouchers: " << sent_cleanly << " sent, "
            << settled << " held and then found on the platform, " << held_on_platform + held_not_on_platform
            << " held as interrupted (" << held_on_platform
            << " of them accepted by the platform), holds appeared in " << rounds_with_new_hold << " rounds"
            << std::endl;
}

// TallyPrime and the platform as real programs, and the shipped agent in
// front of them, started as often as a test needs.
class Peers {
 public:
  explicit Peers(std::vector<ordered_json> vouchers, const std::string& reply_delay)
      : vouchers_(std::move(vouchers)) {
    replace_file(data_file(), dataset(vouchers_));
    tally_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{built_program("tally_sim"), "--data", data_file().string(), "--port", "0",
                                 "--port-file", (dir_ / "tally.port").string()});
    platform_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        built_program("platform_sim"), "--port", "0", "--port-file", (dir_ / "platform.port").string(),
        "--api-key", KEY, "--participant", "0248:OM1200334455", "--reply-delay", reply_delay});
    const std::string tally_port = read_port_file(dir_ / "tally.port");
    platform_url_ = "http://127.0.0.1:" + read_port_file(dir_ / "platform.port");
    options_.working_dir = dir_.path();
    options_.env = agent_env(dir_ / "appdata", "http://127.0.0.1:" + tally_port, platform_url_);
  }

  fs::path data_file() const { return dir_ / "tally.json"; }
  fs::path state_file() const { return dir_.path() / "appdata" / "Qalvo" / "TallyAgent" / "agent_state.db"; }
  unsigned short bridge_port() const { return bridge_port_; }

  // The shipped agent without its window, on a port of its own.
  std::unique_ptr<BackgroundProcess> start_agent() {
    bridge_port_ = testing_support::free_port();
    options_.env["AGENT_BIND_PORT"] = std::to_string(bridge_port_);
    return std::make_unique<BackgroundProcess>(
        std::vector<std::string>{built_program("qalvo_tally_agent").string(), "--startup"}, options_);
  }

  // Adds a voucher to TallyPrime and waits until the simulator has it.
  void add(ordered_json voucher) {
    vouchers_.push_back(std::move(voucher));
    const int reloads = count_of(tally_->err(), "tally_sim: reloaded");
    replace_file(data_file(), dataset(vouchers_));
    ASSERT_TRUE(wait_until([&] { return count_of(tally_->err(), "tally_sim: reloaded") > reloads; }))
        << tally_->err();
  }

  bool wait_for_state(const std::function<bool(const ordered_json&)>& holds, double seconds = 20) {
    return wait_until(
        [&] {
          std::optional<ordered_json> state = read_state(state_file());
          return state && state->is_object() && holds(*state);
        },
        seconds);
  }

  // The platform's transactions by invoice number.
  std::map<std::string, std::vector<std::string>> on_platform() const {
    const ordered_json reply = ordered_json::parse(listing());
    std::map<std::string, std::vector<std::string>> listed;
    for (const ordered_json& transaction : reply.at("transactions"))
      listed[transaction.at("document_number").get<std::string>()].push_back(
          transaction.at("id").get<std::string>());
    return listed;
  }

  std::string listing() const {
    support::HttpRequest request;
    request.url = platform_url_ + "/peppol-api/api/v1/transactions?limit=500";
    request.headers = {{"X-API-Key", KEY}};
    return support::http_request(request).body;
  }

  support::HttpResponse send(const std::string& number) const {
    support::HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(bridge_port_) + "/send";
    request.body = ordered_json{{"number", number}}.dump();
    request.timeout_seconds = 60;
    return support::http_request(request);
  }

 private:
  testing_support::TempDir dir_;
  std::vector<ordered_json> vouchers_;
  std::unique_ptr<BackgroundProcess> tally_;
  std::unique_ptr<BackgroundProcess> platform_;
  std::string platform_url_;
  ProcessOptions options_;
  unsigned short bridge_port_ = 0;
};

bool baselined(const ordered_json& state) {
  return state.value("baselined", false) == true;
}

// The portal sends one new number fifty times at once while the watcher
// picks it up too; then twice more once it is sent.
TEST(CrashSafety, ParallelSendsOfOneNumberReachThePlatformOnce) {
  Peers peers({voucher("ZRC-0001", "100.000")}, "0.2");
  const auto agent = peers.start_agent();
  ASSERT_TRUE(peers.wait_for_state(baselined)) << agent->out() << agent->err();
  peers.add(voucher("ZRC-0100", "250.000"));

  std::vector<std::thread> senders;
  std::vector<long> statuses(50, -1);
  for (std::size_t i = 0; i < statuses.size(); ++i)
    senders.emplace_back([&, i] { statuses[i] = peers.send("ZRC-0100").status; });
  for (std::thread& sender : senders) sender.join();
  ASSERT_TRUE(peers.wait_for_state([](const ordered_json& state) {
    return accepted(entry_of(state, "ZRC-0100"));
  })) << state_text(peers.state_file());
  for (int again = 0; again < 2; ++again) {
    const support::HttpResponse reply = peers.send("ZRC-0100");
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(
        ordered_json::parse(reply.body).value("error", ""),
        "voucher ZRC-0100 was already sent (transaction " +
            entry_of(*read_state(peers.state_file()), "ZRC-0100")->at("transaction_id").get<std::string>() +
            ")");
  }

  for (long status : statuses) EXPECT_TRUE(status == 200 || status == 409) << status;
  EXPECT_LE(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(peers.on_platform()["ZRC-0100"].size(), 1u) << peers.listing();
}

// The platform took the invoice, but the agent was killed before it heard
// so: the restarted agent finds it in the transaction list and records the
// send, without sending it again.
TEST(CrashSafety, InvoiceTakenBeforeAKillIsSettledAsSentAfterTheRestart) {
  Peers peers({voucher("ZRC-0001", "100.000")}, "2");
  {
    const auto agent = peers.start_agent();
    ASSERT_TRUE(peers.wait_for_state(baselined)) << agent->out() << agent->err();
    peers.add(voucher("ZRC-0200", "300.000"));
    ASSERT_TRUE(peers.wait_for_state([](const ordered_json& state) {
      return held_as_interrupted(entry_of(state, "ZRC-0200"));
    })) << state_text(peers.state_file());
    agent->kill();
  }
  ASSERT_TRUE(wait_until([&] { return peers.on_platform().count("ZRC-0200") > 0; })) << "never taken";
  const std::string transaction = peers.on_platform()["ZRC-0200"].front();

  const auto agent = peers.start_agent();
  ordered_json settled;
  ASSERT_TRUE(peers.wait_for_state([&](const ordered_json& state) {
    if (!accepted(entry_of(state, "ZRC-0200"))) return false;
    settled = *entry_of(state, "ZRC-0200");
    return true;
  })) << state_text(peers.state_file())
      << agent->out() << agent->err();
  EXPECT_EQ(settled.value("transaction_id", ""), transaction);
  EXPECT_EQ(settled.value("note", ""), "confirmed in the platform's transaction list");
  std::this_thread::sleep_for(std::chrono::seconds(2));  // two more cycles
  EXPECT_EQ(peers.on_platform()["ZRC-0200"].size(), 1u);
}

// Two agents started while the lock file could not be made (a roaming
// profile not yet synced): both run, neither sends; once the file can be
// made, one takes the lock and sends the new voucher, once.
TEST(CrashSafety, AgentsWithoutTheLockSendNothingUntilOneTakesIt) {
  Peers peers({voucher("ZRC-0001", "100.000")}, "0");
  const fs::path lock_file = peers.state_file().parent_path() / ".agent.lock";
  fs::create_directories(lock_file);  // a folder where the file would be
  const auto first = peers.start_agent();
  ASSERT_TRUE(peers.wait_for_state(baselined)) << first->out() << first->err();
  const auto second = peers.start_agent();
  ASSERT_TRUE(wait_until([&] { return second->out().find("  ready.") != std::string::npos; }))
      << second->out() << second->err();

  peers.add(voucher("ZRC-0300", "300.000"));
  std::this_thread::sleep_for(std::chrono::seconds(3));  // cycles of both agents
  EXPECT_EQ(peers.on_platform().count("ZRC-0300"), 0u) << "sent without the lock";

  fs::remove(lock_file);
  ASSERT_TRUE(peers.wait_for_state([](const ordered_json& state) {
    return accepted(entry_of(state, "ZRC-0300"));
  })) << state_text(peers.state_file());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(peers.on_platform()["ZRC-0300"].size(), 1u);
  const std::string holder = read_file(lock_file);
  EXPECT_TRUE(holder == std::to_string(first->pid()) || holder == std::to_string(second->pid())) << holder;

  // The holder stops; the other takes the lock late and decides from the
  // state as it is then, not as it read it at its start.
  const bool first_held = holder == std::to_string(first->pid());
  BackgroundProcess& other = first_held ? *second : *first;
  (first_held ? first : second)->kill();
  ASSERT_TRUE(wait_until([&] { return read_file(lock_file) == std::to_string(other.pid()); }, 20))
      << other.out() << other.err();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(peers.on_platform()["ZRC-0300"].size(), 1u) << "sent again by the late agent";
  peers.add(voucher("ZRC-0301", "310.000"));
  ASSERT_TRUE(peers.wait_for_state([](const ordered_json& state) {
    return accepted(entry_of(state, "ZRC-0301"));
  })) << state_text(peers.state_file());
  EXPECT_EQ(peers.on_platform()["ZRC-0301"].size(), 1u);
}

// The lock file deleted or replaced under a running agent: a second agent
// takes a new one, and the first, no longer holding the file at the path,
// sends nothing.
TEST(CrashSafety, ALockFileDeletedOrReplacedNeverLetsTwoAgentsSend) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "deleted");
    Peers peers({voucher("ZRC-0001", "100.000")}, "0");
    const fs::path lock_file = peers.state_file().parent_path() / ".agent.lock";
    const auto first = peers.start_agent();
    ASSERT_TRUE(peers.wait_for_state(baselined)) << first->out() << first->err();
    ASSERT_EQ(read_file(lock_file), std::to_string(first->pid()));
    if (replaced) {
      replace_file(lock_file, "0");
    } else {
      fs::remove(lock_file);
    }
    const auto second = peers.start_agent();
    ASSERT_TRUE(wait_until([&] { return second->out().find("  ready.") != std::string::npos; }))
        << second->out() << second->err();
    ASSERT_EQ(read_file(lock_file), std::to_string(second->pid()));

    for (const char* number : {"ZRC-0400", "ZRC-0401"}) {
      peers.add(voucher(number, "400.000"));
      ASSERT_TRUE(peers.wait_for_state([&](const ordered_json& state) {
        return accepted(entry_of(state, number));
      })) << state_text(peers.state_file());
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // cycles of both agents
    for (const char* number : {"ZRC-0400", "ZRC-0401"})
      EXPECT_EQ(peers.on_platform()[number].size(), 1u) << number << "\n" << peers.listing();
  }
}

}  // namespace
