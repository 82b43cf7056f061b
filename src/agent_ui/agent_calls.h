// How the window reaches the agent: HTTP to the bridge on 127.0.0.1, as a
// browser would, and starting the agent's executable.
#pragma once

#include "support/http_client.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace agent_ui {

inline constexpr double API_TIMEOUT_SECONDS = 4.0;
// The largest reply of the agent read: its lists of vouchers stay well below.
inline constexpr std::size_t AGENT_REPLY_LIMIT = 16u * 1024 * 1024;

// The bridge port (AGENT_BIND_PORT, agent.bind_port, 9123), resolved afresh
// at each call.
long long _port();

// The headers every call to the agent carries: the window's language
// (Accept-Language), so the agent's sentences and result words come in it.
support::HttpHeaders _agent_headers();

// One request to the running agent at http://127.0.0.1:{_port()}{path},
// with an empty body and no Origin. A JSON reply (a body that begins with
// "{" or "[") gives its value; any other body an empty object; nullopt when
// no reply came in time, the status is outside 200-299 or the JSON does not
// parse.
std::optional<nlohmann::ordered_json> _api(const std::string& path, const std::string& method = "GET",
                                           double timeout_seconds = API_TIMEOUT_SECONDS);

// POST /send for one voucher, as the portal sends it: what came of it in a
// sentence for the clerk ("ZRC-0100 was sent." or why not). The platform
// may take up to its own time limit, so this waits longer than _api.
inline constexpr double SEND_TIMEOUT_SECONDS = 120.0;
struct SendResult {
  bool sent = false;
  std::string text;
};
SendResult send_voucher(const std::string& number);

// POST /dismiss for a held row's notice the clerk has dealt with.
SendResult dismiss_notice(const std::string& id);

// The program's own executable in a packaged run; nullopt in a development
// run.
std::optional<std::filesystem::path> _agent_exe();

// The agent program a development run starts: the built qalvo_tally_agent
// beside the running executable, or in ../bin/ (test programs live in
// build/tests, the programs in build/bin). nullopt when neither exists.
std::optional<std::filesystem::path> _development_agent();

// Starts an agent process with `args`, detached and without a console
// window: true when the process was created. Nobody waits for it.
bool _spawn(const std::vector<std::string>& args);

// The agent with --startup, so it opens no second window.
bool start_agent();

}  // namespace agent_ui
