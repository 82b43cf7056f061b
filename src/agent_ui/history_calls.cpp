#include "agent_ui/history_calls.h"

#include "agent_ui/agent_calls.h"
#include "agent_ui/ui_words.h"
#include "support/http_client.h"
#include "support/json_read.h"
#include "support/text.h"

namespace agent_ui {

namespace {

// A GET to the agent; throws when no reply came.
support::HttpResponse _get(const std::string& path, double timeout_seconds) {
  support::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(_port()) + path;
  request.headers = _agent_headers();
  request.timeout_seconds = timeout_seconds;
  request.total_seconds = timeout_seconds;
  request.max_body_bytes = AGENT_REPLY_LIMIT;
  return support::http_request(request);
}

// The agent's own words for a refusal, else its status.
std::string _refusal(const support::HttpResponse& response) {
  const std::optional<nlohmann::ordered_json> reply =
      support::try_read_json(support::decode_utf8_lossy(response.body));
  if (reply && reply->is_object() && reply->contains("error") && (*reply)["error"].is_string())
    return (*reply)["error"].get<std::string>();
  return Words::tr("the connector answered HTTP %1").arg(response.status).toStdString();
}

constexpr const char* NOT_REACHED =
    QT_TRANSLATE_NOOP("agent_ui", "the connector is not running or did not answer in time");

}  // namespace

std::string history_query(const HistoryFilter& filter) {
  std::string out;
  auto add = [&](const char* name, const std::string& value) {
    if (value.empty()) return;
    out += (out.empty() ? "" : "&") + std::string(name) + "=" + support::percent_encode_query_value(value);
  };
  add("day", filter.day);
  add("result", filter.result);
  add("q", filter.search);
  add("before", filter.before.value_or(""));
  return out;
}

HistoryFetch fetch_history(const HistoryFilter& filter) {
  HistoryFetch fetch;
  try {
    const support::HttpResponse response = _get("/history?" + history_query(filter), HISTORY_TIMEOUT_SECONDS);
    if (response.status != 200) {
      fetch.error = _refusal(response);
      return fetch;
    }
    std::optional<nlohmann::ordered_json> reply =
        support::try_read_json(support::decode_utf8_lossy(response.body));
    if (!reply || !reply->is_object() || !(*reply)["rows"].is_array()) {
      fetch.error = Words::tr("the connector's answer could not be read").toStdString();
      return fetch;
    }
    fetch.ok = true;
    fetch.reply = std::move(*reply);
  } catch (const std::exception&) {
    fetch.error = Words::tr(NOT_REACHED).toStdString();
  }
  return fetch;
}

CsvFetch fetch_history_csv(const HistoryFilter& filter) {
  CsvFetch fetch;
  HistoryFilter every = filter;
  every.before.reset();  // the export is every filtered row, not one page
  try {
    const support::HttpResponse response =
        _get("/history.csv?" + history_query(every), HISTORY_EXPORT_TIMEOUT_SECONDS);
    if (response.status != 200) {
      fetch.error = _refusal(response);
      return fetch;
    }
    fetch.ok = true;
    fetch.bytes = response.body;
    fetch.cut = !response.header("X-History-Cut").empty();
  } catch (const std::exception&) {
    fetch.error = Words::tr(NOT_REACHED).toStdString();
  }
  return fetch;
}

}  // namespace agent_ui
