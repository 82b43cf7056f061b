// The Windows programs as a clerk's PC runs them, under Wine, against the
// TallyPrime and platform simulators of this machine on loopback: the agent
// records its baseline, sends a new voucher once, keeps its key protected,
// sends nothing again after a restart, refuses a second start and stops on
// request; started without a console it writes agent.log; the command line
// reads the gateway; and the installer installs, upgrades a running agent
// and uninstalls, keeping the data. Everything runs in one Wine prefix
// whose user has an Arabic name, so every path the programs use has one.
#include "support/http_client.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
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
using testing_support::run_process;
using testing_support::wait_until;
using testing_support::write_file;

const fs::path WINDOWS_BIN = QALVO_WINDOWS_BIN;
const fs::path INSTALLER = QALVO_WINDOWS_INSTALLER;
const fs::path PREFIX = QALVO_WINE_E2E_PREFIX;
const std::string WINE = QALVO_WINE64;
const std::string WINESERVER = QALVO_WINESERVER;
const std::string USER_NAME = "سالم";

const std::string KEY = "wine-e2e-key-4417";
const std::string COMPANY = "Qalvo Oman SPC";
const std::string BUYER = "Al Noor Trading LLC";
const std::string READY = "  ready.";
// Wine takes its time over a program's first start in a prefix.
constexpr double START_SECONDS = 90;

fs::path user_folder() {
  return PREFIX / "drive_c" / "users" / fs::path(USER_NAME);
}
fs::path data_folder() {
  return user_folder() / "AppData" / "Roaming" / "Qalvo" / "TallyAgent";
}
fs::path install_folder() {
  return user_folder() / "AppData" / "Local" / "Programs" / "Qalvo Tally Connector";
}
fs::path menu_folder() {
  return user_folder() / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" /
         "Qalvo";
}

std::map<std::string, std::optional<std::string>> wine_env() {
  return {{"WINEPREFIX", PREFIX.string()},
          {"WINEDEBUG", "-all"},
          {"WINEDLLOVERRIDES", "mscoree,mshtml="},
          {"USER", USER_NAME},
          {"WINEUSERNAME", USER_NAME},
          {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"QT_QPA_PLATFORM", std::nullopt}};
}

// The prefix is made once and kept between the tests (making one takes
// Wine tens of seconds); each test starts from an empty data folder.
void prepare_prefix() {
  if (!fs::exists(PREFIX / "drive_c" / "windows" / "system32")) {
    ProcessOptions options;
    options.env = wine_env();
    options.timeout_seconds = 300;
    const auto made = run_process({WINE, "wineboot", "--init"}, options);
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  }
  ASSERT_TRUE(fs::is_directory(user_folder())) << "Wine made no profile for " << USER_NAME;
  fs::remove_all(data_folder());
}

// Ends every Windows program still running in the prefix.
void end_wine() {
  ProcessOptions options;
  options.env = wine_env();
  run_process({WINESERVER, "-k"}, options);
  run_process({WINESERVER, "-w"}, options);
}

int count_of(const std::string& text, const std::string& needle) {
  int count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

ordered_json voucher(const std::string& number) {
  return {{"number", number},
          {"type", "OM Tax Invoice"},
          {"date", "20260601"},
          {"party", BUYER},
          {"items", ordered_json::array({{{"name", "Rebar"}, {"qty", "10 Nos"}, {"amount", "100.000"}}})},
          {"ledgers", ordered_json::array({{{"name", BUYER}, {"amount", "-105.000"}},
                                           {{"name", "Output VAT 5%"}, {"amount", "5.000"}}})}};
}

// TallyPrime and the platform, the Linux simulators, on loopback.
class Peers {
 public:
  Peers() {
    vouchers_.push_back(voucher("ZRC-0001"));  // there before the first start: never sent
    save();
    tally_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{built_program("tally_sim").string(), "--data", data_file().string(),
                                 "--port", "0", "--port-file", (dir_ / "tally.port").string()});
    platform_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        built_program("platform_sim").string(), "--port", "0", "--port-file",
        (dir_ / "platform.port").string(), "--api-key", KEY, "--participant", "0248:OM1200334455"});
    tally_url_ = "http://127.0.0.1:" + testing_support::read_port_file(dir_ / "tally.port");
    platform_url_ = "http://127.0.0.1:" + testing_support::read_port_file(dir_ / "platform.port");
    bridge_port_ = testing_support::free_port();
  }

  // The agent's settings: all from the environment but the key, which the
  // settings file holds.
  ProcessOptions options() const {
    ProcessOptions options;
    options.env = wine_env();
    options.env.insert({{"TALLY_URL", tally_url_},
                        {"TALLY_COMPANY", COMPANY},
                        {"TALLY_PERIOD_FROM", "20260101"},
                        {"TALLY_PERIOD_TO", "20261231"},
                        {"QALVO_PLATFORM", platform_url_},
                        {"QALVO_API_KEY", std::nullopt},
                        {"QALVO_AUTOSEND", "1"},
                        {"QALVO_AUTOSEND_PREFIX", "ZRC-"},
                        {"QALVO_POLL_SECONDS", "1"},
                        {"QALVO_AGENT_CONFIG", std::nullopt},
                        {"AGENT_BIND_HOST", std::nullopt},
                        {"AGENT_BIND_PORT", std::to_string(bridge_port_)}});
    options.timeout_seconds = START_SECONDS;
    return options;
  }

  // Adds a voucher to TallyPrime and waits until the simulator has it.
  void add(const std::string& number) {
    vouchers_.push_back(voucher(number));
    const int reloads = count_of(tally_->err(), "tally_sim: reloaded");
    save();
    ASSERT_TRUE(wait_until([&] { return count_of(tally_->err(), "tally_sim: reloaded") > reloads; }))
        << tally_->err();
  }

  // How often the platform holds each invoice number.
  support::HttpResponse platform_listing() const {
    support::HttpRequest request;
    request.url = platform_url_ + "/peppol-api/api/v1/transactions?limit=500";
    request.headers = {{"X-API-Key", KEY}};
    return support::http_request(request);
  }

  std::map<std::string, int> on_platform() const {
    std::map<std::string, int> times;
    const support::HttpResponse reply = platform_listing();
    if (reply.status != 200) return times;
    const ordered_json listed = ordered_json::parse(reply.body);
    for (const ordered_json& transaction : listed.at("transactions"))
      ++times[transaction.at("document_number").get<std::string>()];
    return times;
  }

  // The agent's /watch, or nullopt while nothing answers.
  std::optional<ordered_json> watch() const { return bridge_json("/watch"); }

  bool bridge_answers() const { return bridge_json("/health").has_value(); }

  bool stop_agent() const {
    support::HttpRequest request;
    request.method = "POST";
    request.url = bridge_url() + "/shutdown";
    request.timeout_seconds = 10;
    try {
      return support::http_request(request).status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }

  std::string tally_url() const { return tally_url_; }

 private:
  fs::path data_file() const { return dir_ / "tally.json"; }
  std::string bridge_url() const { return "http://127.0.0.1:" + std::to_string(bridge_port_); }

  void save() const {
    const ordered_json company = {
        {"name", COMPANY},
        {"vatin", "OM1100223344"},
        {"country", "Oman"},
        {"ledgers",
         ordered_json::array({{{"name", BUYER}, {"parent", "Sundry Debtors"}, {"vatin", "OM1200334455"}},
                              {{"name", "Output VAT 5%"}, {"parent", "Duties & Taxes"}}})},
        {"vouchers", vouchers_}};
    // tally_sim follows the file; it must never see half of it.
    const fs::path tmp = dir_ / "tally.json.tmp";
    write_file(tmp, ordered_json{{"companies", ordered_json::array({company})}}.dump());
    fs::rename(tmp, data_file());
  }

  std::optional<ordered_json> bridge_json(const std::string& path) const {
    support::HttpRequest request;
    request.url = bridge_url() + path;
    request.timeout_seconds = 10;
    try {
      const support::HttpResponse reply = support::http_request(request);
      if (reply.status != 200) return std::nullopt;
      return ordered_json::parse(reply.body);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  testing_support::TempDir dir_;
  std::vector<ordered_json> vouchers_;
  std::unique_ptr<BackgroundProcess> tally_;
  std::unique_ptr<BackgroundProcess> platform_;
  std::string tally_url_;
  std::string platform_url_;
  unsigned short bridge_port_ = 0;
};

std::vector<std::string> windows_program(const fs::path& exe, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {WINE, exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// As Explorer starts a program (a double-click, the logon start): through
// the shell, without standard handles or a console. Waits for it to end and
// gives its exit code.
std::vector<std::string> started_from_the_shell(const fs::path& exe, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {WINE, "cmd", "/c", "start", "", "/wait", "/unix", exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> agent(const std::vector<std::string>& args = {"--startup"}) {
  return windows_program(WINDOWS_BIN / "qalvo_tally_agent.exe", args);
}

bool tracked_is(const Peers& peers, int count) {
  return wait_until(
      [&] {
        const auto watch = peers.watch();
        return watch && watch->value("tracked", -1) == count;
      },
      START_SECONDS);
}

bool key_accepted(const Peers& peers) {
  return wait_until(
      [&] {
        const auto watch = peers.watch();
        return watch && watch->contains("api_key") && (*watch)["api_key"].value("state", "") == "accepted";
      },
      START_SECONDS);
}

// What the agent says of itself and what the platform lists, for a
// failure's message.
std::string watch_text(const Peers& peers) {
  const auto watch = peers.watch();
  std::string text = watch ? watch->dump(2) : "(the agent does not answer)";
  const support::HttpResponse listing = peers.platform_listing();
  return text + "\nthe platform's list: HTTP " + std::to_string(listing.status) + " " +
         listing.body.substr(0, 600);
}

bool sent_once(const Peers& peers, const std::string& number) {
  // Asked once a second: the platform refuses a client that asks too often.
  return wait_until(
      [&] {
        if (peers.on_platform()[number] == 1) return true;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return false;
      },
      START_SECONDS);
}

class WindowsPrograms : public testing::Test {
 protected:
  void SetUp() override { prepare_prefix(); }
  void TearDown() override { end_wine(); }
};

TEST_F(WindowsPrograms, AgentSendsANewVoucherOnceProtectsItsKeyAndSendsNothingAgainAfterARestart) {
  Peers peers;
  fs::create_directories(data_folder());
  const fs::path settings_file = data_folder() / "agent.yaml";
  write_file(settings_file, "platform:\n  api_key: \"" + KEY + "\"\n");
  {
    BackgroundProcess first(agent(), peers.options());
    ASSERT_TRUE(wait_until([&] { return first.out().find(READY) != std::string::npos; }, START_SECONDS))
        << first.out() << first.err();
    // Its files are in the user's folder, whose name is Arabic.
    EXPECT_NE(
        first.out().find(R"(C:\users\)" + USER_NAME + R"(\AppData\Roaming\Qalvo\TallyAgent\agent_state.db)"),
        std::string::npos)
        << first.out();
    ASSERT_TRUE(tracked_is(peers, 1)) << first.out() << first.err();

    // The key, protected for this Windows user, replaced the plain one.
    const std::string settings = read_file(settings_file);
    EXPECT_NE(settings.find("api_key_enc"), std::string::npos) << settings;
    EXPECT_EQ(settings.find(KEY), std::string::npos) << settings;

    peers.add("ZRC-1001");
    ASSERT_TRUE(sent_once(peers, "ZRC-1001")) << first.out() << first.err() << watch_text(peers);
    EXPECT_TRUE(key_accepted(peers));

    // A second start leaves the running agent alone and opens its window.
    BackgroundProcess second(agent(), peers.options());
    EXPECT_TRUE(
        wait_until([&] { return second.out().find("Already running") != std::string::npos; }, START_SECONDS))
        << second.out() << second.err();
    second.kill();

    ASSERT_TRUE(peers.stop_agent());
    EXPECT_EQ(first.wait_for_exit(30), std::optional<int>(0)) << first.out() << first.err();
    EXPECT_NE(first.out().find("stopped on request"), std::string::npos) << first.out();
    EXPECT_FALSE(peers.bridge_answers());
  }
  {
    BackgroundProcess again(agent(), peers.options());
    ASSERT_TRUE(wait_until([&] { return again.out().find(READY) != std::string::npos; }, START_SECONDS))
        << again.out() << again.err();
    // The protected key opens again: the platform accepts it.
    EXPECT_TRUE(key_accepted(peers)) << again.out();
    peers.add("ZRC-1002");
    ASSERT_TRUE(sent_once(peers, "ZRC-1002")) << again.out() << again.err() << watch_text(peers);
    ASSERT_TRUE(peers.stop_agent());
    EXPECT_EQ(again.wait_for_exit(30), std::optional<int>(0));
  }
  const std::map<std::string, int> sent = peers.on_platform();
  EXPECT_EQ(sent, (std::map<std::string, int>{{"ZRC-1001", 1}, {"ZRC-1002", 1}}));
}

TEST_F(WindowsPrograms, AgentWithoutAConsoleWritesItsLogAndTheCommandLineReadsTheGateway) {
  Peers peers;
  ProcessOptions options = peers.options();
  options.env["QALVO_API_KEY"] = KEY;
  BackgroundProcess agent_without_console(
      started_from_the_shell(WINDOWS_BIN / "qalvo_tally_agent.exe", {"--startup"}), options);
  const fs::path log = data_folder() / "agent.log";
  ASSERT_TRUE(wait_until([&] { return fs::exists(log) && read_file(log).find(READY) != std::string::npos; },
                         START_SECONDS))
      << (fs::exists(log) ? read_file(log) : "no agent.log");
  const std::string text = read_file(log);
  EXPECT_NE(text.find("Qalvo Tally Agent\r\n"), std::string::npos) << "lines end in CR LF: " << text;
  ASSERT_TRUE(peers.stop_agent());
  EXPECT_TRUE(wait_until([&] { return !peers.bridge_answers(); }, 30));

  const auto probe =
      run_process(windows_program(WINDOWS_BIN / "tally_connector.exe", {"probe"}), peers.options());
  EXPECT_EQ(probe.exit_code, 0) << probe.out << probe.err;
  EXPECT_NE(probe.out.find("company  : " + COMPANY), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("vouchers : 1 sales vouchers"), std::string::npos) << probe.out;
}

std::string registry_value(const std::string& key, const std::string& name) {
  ProcessOptions options;
  options.env = wine_env();
  const auto query = run_process({WINE, "reg", "query", key, "/v", name}, options);
  return query.exit_code == 0 ? query.out : "";
}

const std::string RUN_KEY = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";
const std::string UNINSTALL_KEY =
    R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\QalvoTallyConnector)";

TEST_F(WindowsPrograms, InstallerInstallsUpgradesARunningAgentAndUninstallsKeepingTheData) {
  ASSERT_TRUE(fs::exists(INSTALLER)) << INSTALLER << " is missing: build the target installer";
  Peers peers;
  fs::create_directories(data_folder());
  write_file(data_folder() / "agent.yaml", "platform:\n  api_key: \"" + KEY + "\"\n");
  // Run as a clerk would double-click it; the agent it starts takes the same
  // settings from the environment. Without output pipes, which that agent
  // would hold open (Wine's processes inherit Unix descriptors).
  ProcessOptions setup = peers.options();
  setup.close_output = true;
  setup.timeout_seconds = 180;

  ASSERT_EQ(run_process(started_from_the_shell(INSTALLER, {"/S"}), setup).exit_code, 0);
  for (const char* file : {"qalvo_tally_agent.exe", "tally_connector.exe", "Uninstall.exe",
                           "resources/items.json", "resources/parties.json", "resources/qalvo.ico"})
    EXPECT_TRUE(fs::exists(install_folder() / file)) << file;
  for (const char* entry : {"Qalvo Tally Connector.lnk", "View Log.lnk", "Uninstall.lnk"})
    EXPECT_TRUE(fs::exists(menu_folder() / entry)) << entry;
  EXPECT_NE(registry_value(RUN_KEY, "QalvoTallyConnector").find("qalvo_tally_agent.exe\" --startup"),
            std::string::npos)
      << registry_value(RUN_KEY, "QalvoTallyConnector");
  EXPECT_NE(registry_value(UNINSTALL_KEY, "DisplayVersion").find(QALVO_VERSION), std::string::npos);
  EXPECT_NE(registry_value(UNINSTALL_KEY, "Publisher").find("Qalvo"), std::string::npos);

  // The installed agent runs, and sends what is new once.
  ASSERT_TRUE(tracked_is(peers, 1));
  peers.add("ZRC-1001");
  ASSERT_TRUE(sent_once(peers, "ZRC-1001")) << watch_text(peers);
  const std::string first_pid = read_file(data_folder() / ".agent.lock");

  // Installed again over the running agent: it is stopped, replaced and back.
  ASSERT_EQ(run_process(started_from_the_shell(INSTALLER, {"/S"}), setup).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return peers.bridge_answers(); }, START_SECONDS));
  EXPECT_NE(read_file(data_folder() / ".agent.lock"), first_pid) << "the agent was not started again";
  peers.add("ZRC-1002");
  ASSERT_TRUE(sent_once(peers, "ZRC-1002")) << watch_text(peers);
  EXPECT_EQ(peers.on_platform(), (std::map<std::string, int>{{"ZRC-1001", 1}, {"ZRC-1002", 1}}));

  // The uninstaller ends the agent and removes the programs, not the data.
  // It works from a copy of itself that goes on after it returns; its
  // Add/Remove Programs entry goes last.
  ASSERT_EQ(run_process(started_from_the_shell(install_folder() / "Uninstall.exe", {"/S"}), setup).exit_code,
            0);
  EXPECT_TRUE(
      wait_until([&] { return registry_value(UNINSTALL_KEY, "DisplayName").empty(); }, START_SECONDS));
  EXPECT_FALSE(fs::exists(install_folder()));
  EXPECT_FALSE(fs::exists(menu_folder()));
  EXPECT_EQ(registry_value(RUN_KEY, "QalvoTallyConnector"), "");
  EXPECT_FALSE(peers.bridge_answers());
  for (const char* kept : {"agent.yaml", "agent_state.db", "parties.json", "items.json"})
    EXPECT_TRUE(fs::exists(data_folder() / kept)) << kept << " was removed";
}

}  // namespace
