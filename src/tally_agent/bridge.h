// The agent's local HTTP bridge: JSON over plain HTTP on BIND_HOST:BIND_PORT
// with CORS headers, so the platform's web portal in the clerk's browser can
// reach TallyPrime through the agent. Also serves the status page and stops
// the agent on request. Every connection gets its own thread; the bridge
// reads the watcher's status under its lock and sends through the watcher's
// one recorded transmission.
#pragma once

#include "support/http_server.h"
#include "tally_agent/headline.h"
#include "tally_agent/log_budget.h"
#include "tally_agent/watcher.h"

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tally_agent {

inline constexpr const char* AGENT_VERSION = "QalvoTallyAgent/0.1";

// Pages on these origins may read the bridge's replies.
inline const std::array<std::string, 4> ALLOWED_ORIGINS = {
    "http://127.0.0.1:8080", "http://localhost:8080", "https://app.qalvo.om", "https://sandbox-app.qalvo.om"};

inline constexpr double STATUS_PING_TIMEOUT_SECONDS = 6;
inline constexpr std::size_t STATUS_VOUCHER_LIMIT = 25;
// What /status says TallyPrime is busy with while the watcher reads.
inline constexpr const char* TALLY_BUSY_ACTIVITY = "reading the voucher register";

// What the bridge shows besides the watcher's own data.
struct BridgeSettings {
  std::string bind_host;
  long long bind_port = 0;
  std::string tally_url;
  std::string platform;
  std::string company;
  std::optional<std::string> config_path;
  std::string log_path;
  std::string language = "en";  // of the status page: "en" or "ar"
};

// The most of a request's target the request log keeps, and of a failure's
// description.
inline constexpr std::size_t LOGGED_TARGET_LIMIT = 200;
inline constexpr std::size_t LOGGED_FAILURE_LIMIT = 300;
// Request lines the log takes: a burst, then this many a second.
inline constexpr double REQUEST_LINES_PER_SECOND = 5;
inline constexpr double REQUEST_LINES_BURST = 50;

class Handler {
 public:
  // `stop_server` stops the server loop; it is called on a thread of its
  // own once the reply to a stop request has been written.
  Handler(Watcher& watcher, BridgeSettings settings, std::function<void()> stop_server);

  support::ServerResponse operator()(const support::ServerRequest& request);

  // Refusals decided on the request's head, before any body is read: a Host
  // that is not this machine (a page whose name was rebound to 127.0.0.1),
  // and a POST from a foreign origin.
  std::optional<support::ServerResponse> check_head(const support::ServerRequest& request) const;

  // The server options the bridge needs: HTTP/1.0, the Server and Date
  // headers, the head check and the request log.
  support::ServerOptions server_options();

 private:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  support::ServerResponse _route(const support::ServerRequest& request);
  // Replies with the CORS headers for the request's Origin.
  support::ServerResponse _json(const std::string& origin, int status, const ordered_json& payload) const;
  support::ServerResponse _html(const std::string& origin, std::string page) const;
  Headers _cors(const std::string& origin) const;
  // The register for /status and /vouchers: the shared read while the
  // counter says nothing changed. /preview and /send always read afresh:
  // they build what is transmitted.
  RegisterRead _register();
  // The /vouchers reply body of the register read now shown, made once and
  // shared by every caller of that read.
  std::shared_ptr<const std::string> _vouchers_body();
  ordered_json _status();
  // /status while the watcher's register read is under way: from the last
  // read, without asking TallyPrime.
  ordered_json _busy_status(double since, bool key_set) const;
  // The status reply from what was read; `busy` goes right after
  // tally_connected when TallyPrime is exporting to the watcher.
  ordered_json _status_reply(bool connected, const std::optional<ordered_json>& busy,
                             const tally_connector::CompanyInfo& company,
                             const std::vector<tally_connector::Voucher>* vouchers, bool key_set) const;
  ordered_json _watch() const;
  // What the platform said of the key, or not_set when none is stored.
  static KeyCheck _key_check(const WatchStatus& status, bool key_set);
  // What the headline and the checklist are made of.
  SendingFacts _sending_facts(const WatchStatus& status) const;
  support::ServerResponse _preview(const std::string& origin, const ordered_json& body);
  support::ServerResponse _send(const std::string& origin, const ordered_json& body);
  // Whether the entry under `key` is a transmission of unknown outcome.
  bool _interrupted(const std::string& key) const;
  // Ends a held row's notice (POST /dismiss {"id": ...}).
  support::ServerResponse _dismiss(const std::string& origin, const ordered_json& body);
  support::ServerResponse _shutdown(const std::string& origin);
  // The status page; `target` carries the history section's filters.
  std::string _dashboard(const std::string& target) const;
  // GET /history (a page of JSON) and /history.csv (every filtered row, up
  // to HISTORY_EXPORT_ROWS).
  // `language`: the caller's, unless the query names one.
  support::ServerResponse _history(const std::string& origin, const std::string& target,
                                   const std::string& path, const std::string& language);
  // A refusal of /send, /dismiss or /preview with its "error" in `language`.
  support::ServerResponse _error_shown(support::ServerResponse response, const std::string& language) const;
  // The line of a request that failed, within the log's budget.
  void _log_failure(const support::ServerRequest& request, const std::string& why);

  Watcher& watcher_;
  BridgeSettings settings_;
  std::function<void()> stop_server_;
  std::array<std::string, 3> own_origins_;
  // The company as the last /status read it, for a busy /status.
  mutable std::mutex last_company_lock_;
  std::optional<tally_connector::CompanyInfo> last_company_;
  // The last /vouchers body and the generation of the read it was made of
  // (not the read itself, which is not kept alive for it).
  std::mutex vouchers_body_lock_;
  std::uint64_t vouchers_body_generation_ = 0;
  std::shared_ptr<const std::string> vouchers_body_;
  LogBudget log_budget_{REQUEST_LINES_PER_SECOND, REQUEST_LINES_BURST};
};

// The history's result codes and words, [{code, words}], in filter order:
// the window takes them from here.
ordered_json history_results_json();

// The request log line for a reply ("" for the quiet ones: successful
// polls of the page, /watch, /health and /status).
std::string request_log_line(const support::ServerRequest& request, const support::ServerResponse& response,
                             double now);

}  // namespace tally_agent
