/*
 * Carries the window's requests to the agent over loopback HTTP and starts the agent or window
 * process. _api fetches JSON and turns failures into an empty optional, while _post serves the
 * actions: send_voucher and dismiss_notice turn its reply, or its exception, into a success flag
 * and a translated sentence. Both take the port and the language header from the same two helpers.
 * Starting goes through _spawn, which chooses between the packaged program and a development
 * build.
 */
#include "agent_ui/agent_calls.h"

#include "agent_ui/ui_words.h"

#include "agent_config/data_dir.h"
#include "agent_config/settings_table.h"
#include "agent_ui/agent_ui.h"
#include "agent_ui/ui_language.h"
#include "platform/platform.h"
#include "support/http_client.h"
#include "support/json_read.h"
#include "support/text.h"

#include <system_error>

namespace agent_ui {

namespace fs = std::filesystem;

long long _port() {
  return agent_config::bind_port();
}

// Asks for replies in the window's language, since _reason puts the agent's own wording into
// sentences shown to the user.
support::HttpHeaders _agent_headers() {
  return {{"Accept-Language", language_in_use()}};
}

// Callers can tell two cases apart: nullopt when the request failed or the status was outside 200
// to 299, and an empty object when the agent answered with success but the body does not begin
// like JSON.
std::optional<nlohmann::ordered_json> _api(const std::string& path, const std::string& method,
                                           double timeout_seconds) {
  support::HttpRequest request;
  request.method = method;
  request.headers = _agent_headers();
  // Always loopback: the agent may listen on 0.0.0.0, but the window is on
  // this machine and must not go out over the network to find it.
  request.url = "http://127.0.0.1:" + std::to_string(_port()) + path;
  request.timeout_seconds = timeout_seconds;
  // An agent that answers at a trickle must not hold the window's thread.
  request.total_seconds = timeout_seconds;
  request.max_body_bytes = AGENT_REPLY_LIMIT;
  try {
    const support::HttpResponse response = support::http_request(request);
    if (response.status < 200 || response.status > 299) return std::nullopt;
    // Trimmed first, so that leading blanks or line breaks do not hide the opening bracket from
    // the test below.
    const std::string body = support::trim(support::decode_utf8_lossy(response.body));
    if (!support::starts_with(body, "{") && !support::starts_with(body, "["))
      return nlohmann::ordered_json::object();
    return support::try_read_json(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// Picks the most specific explanation available. {"http_status": 422, "response": {"detail":
// "closed"}} gives "closed"; without the detail it gives the sentence with HTTP 422.
std::string _reason(const nlohmann::ordered_json& reply) {
  // The bridge's own refusal, or the platform's answer inside `response`.
  for (const nlohmann::ordered_json* part :
       {&reply, reply.is_object() && reply.contains("response") ? &reply["response"] : nullptr}) {
    if (part == nullptr || !part->is_object()) continue;
    for (const char* key : {"error", "message", "detail"}) {
      auto found = part->find(key);
      // An empty or non-string entry does not end the search: {"error": "", "message": "closed"}
      // still yields "closed".
      if (found != part->end() && found->is_string() && !found->get<std::string>().empty())
        return found->get<std::string>();
    }
  }
  // The key is checked before it is read because operator[] on a const JSON object requires it to
  // exist.
  if (reply.is_object() && reply.contains("http_status"))
    return Words::tr("the platform answered HTTP %1")
        .arg(QString::fromStdString(reply["http_status"].dump()))
        .toStdString();
  return Words::tr("no reason given").toStdString();
}

}  // namespace

namespace {

// POSTs a JSON body to the agent: the reply's status and JSON (an empty
// object when it is not JSON); throws when no reply came.
std::pair<long, nlohmann::ordered_json> _post(const std::string& path, const nlohmann::ordered_json& body,
                                              double timeout_seconds) {
  support::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(_port()) + path;
  request.headers = _agent_headers();
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body.dump();
  request.timeout_seconds = timeout_seconds;
  const support::HttpResponse response = support::http_request(request);
  const std::optional<nlohmann::ordered_json> reply =
      support::try_read_json(support::decode_utf8_lossy(response.body));
  // The status is passed on whatever it is, because a refusal's body holds the reason that the
  // callers want to show.
  return {response.status, reply.value_or(nlohmann::ordered_json::object())};
}

}  // namespace

// Only status 200 counts as sent. Any other reply is reported with its reason, and an exception
// becomes a failed result, so the caller has one type to handle.
SendResult send_voucher(const std::string& number) {
  try {
    const auto [status, reply] = _post("/send", {{"number", number}}, SEND_TIMEOUT_SECONDS);
    const QString n = QString::fromStdString(number);
    if (status == 200) return {true, Words::tr("%1 was sent.").arg(n).toStdString()};
    // Both values go into one arg call, which fills the places in a single pass; with chained
    // calls, a "%2" inside the number would be replaced too.
    return {false,
            Words::tr("%1 was not sent: %2").arg(n, QString::fromStdString(_reason(reply))).toStdString()};
  } catch (const std::exception& e) {
    return {false, Words::tr("%1 was not sent: the connector did not answer (%2)")
                       .arg(QString::fromStdString(number), QString::fromStdString(e.what()))
                       .toStdString()};
  }
}

// Follows the same pattern as send_voucher, with the timeout for ordinary calls.
SendResult dismiss_notice(const std::string& id) {
  try {
    const auto [status, reply] = _post("/dismiss", {{"id", id}}, API_TIMEOUT_SECONDS);
    if (status == 200) return {true, Words::tr("Dismissed.").toStdString()};
    return {false, Words::tr("Not dismissed: %1").arg(QString::fromStdString(_reason(reply))).toStdString()};
  } catch (const std::exception& e) {
    return {false, Words::tr("Not dismissed: the connector did not answer (%1)")
                       .arg(QString::fromStdString(e.what()))
                       .toStdString()};
  }
}

// Has a value only in a packaged run, where the running program is also the agent; _spawn uses it
// just as a yes or no.
std::optional<fs::path> _agent_exe() {
  if (!agent_config::run_layout().packaged) return std::nullopt;
  fs::path exe = platform::executable_path();
  if (exe.empty()) return std::nullopt;
  return exe;
}

// Looks beside the running program, then in a neighbouring bin folder: from /b/ui/app it tries
// /b/ui/qalvo_tally_agent, then /b/bin/qalvo_tally_agent.
std::optional<fs::path> _development_agent() {
  const fs::path exe = platform::executable_path();
  if (exe.empty()) return std::nullopt;
  // The running program's own extension: ".exe" on Windows, none elsewhere.
  const fs::path name = fs::path("qalvo_tally_agent").concat(exe.extension().native());
  // With an error code, a path that cannot be examined counts as not found instead of throwing.
  std::error_code ec;
  for (const fs::path& candidate : {exe.parent_path() / name, exe.parent_path().parent_path() / "bin" / name})
    if (fs::is_regular_file(candidate, ec)) return candidate;
  return std::nullopt;
}

bool _spawn(const std::vector<std::string>& args) {
  // A packaged run ends here: if the start fails, no development build is tried.
  if (_agent_exe()) return platform::start_detached(args);
  const std::optional<fs::path> program = _development_agent();
  // Yields false without starting anything when no development build was found.
  return program && platform::start_detached_program(*program, args);
}

bool start_agent() {
  return _spawn({"--startup"});
}

// Launches the same program as start_agent; only the argument differs.
bool start_ui_process() {
  return _spawn({"--ui"});
}

}  // namespace agent_ui
