#include "support/http_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "platform/platform.h"

namespace support {

namespace {

// A server's announced length is only a hint for reserving; past this the
// body grows as it arrives.
constexpr std::size_t MAX_RESERVE = 128u * 1024 * 1024;

constexpr long RECEIVE_BUFFER_BYTES = 128 * 1024;

bool _iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view _trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void _global_init() {
  // curl_global_init is not thread-safe; a function-local static runs it once.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) throw HttpTransportError(curl_easy_strerror(code), false);
}

using Clock = std::chrono::steady_clock;

struct Transfer {
  CURL* handle = nullptr;
  HttpResponse response;
  // Where the body goes when it is not collected; what that sink threw.
  const std::function<void(const HttpResponse&, std::string_view)>* sink = nullptr;
  std::exception_ptr sink_failure;
  // The per-wait timeout: any byte moving either way restarts the clock.
  std::chrono::duration<double> idle_limit{};
  Clock::time_point last_activity = Clock::now();
  curl_off_t seen_down = 0;
  curl_off_t seen_up = 0;
  // The whole exchange's deadline and the slow-transfer check's window.
  std::optional<Clock::time_point> deadline;
  double total_seconds = 0;
  double min_bytes_per_second = 0;
  std::chrono::duration<double> slow_window{};
  Clock::time_point window_start = Clock::now();
  curl_off_t window_bytes = 0;  // moved before the window started
  std::size_t max_body = 0;
  std::size_t body_bytes = 0;
  // Which bound ended the transfer, when one did.
  std::optional<std::string> stopped_by;
};

std::string _seconds_text(double seconds) {
  std::ostringstream out;
  out << seconds;
  return out.str();
}

std::string _too_long(double seconds) {
  return "the exchange took longer than the " + _seconds_text(seconds) + " seconds allowed for it";
}

std::string _too_large(std::size_t limit) {
  return "the reply is larger than the " + std::to_string(limit) + " bytes allowed";
}

size_t _read_header(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->last_activity = Clock::now();
  auto& response = static_cast<Transfer*>(user)->response;
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim reply (100 Continue) or a proxy's answer
    // came before; only the final reply's headers are kept.
    response.headers.clear();
    return line.size();
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // Obsolete line folding continues the previous value.
    if (!response.headers.empty()) {
      auto more = _trim(line);
      if (!more.empty()) response.headers.back().second += " " + std::string(more);
    }
    return line.size();
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();  // the blank line ending the head
  std::string name(line.substr(0, colon));
  std::string value(_trim(line.substr(colon + 1)));
  if (_iequals(name, "Content-Length")) {
    auto& transfer = *static_cast<Transfer*>(user);
    char* end = nullptr;
    unsigned long long length = std::strtoull(value.c_str(), &end, 10);
    if (end != value.c_str() && *end == '\0') {
      // Refused before any of it arrives.
      if (transfer.max_body > 0 && length > transfer.max_body) {
        transfer.stopped_by = _too_large(transfer.max_body);
        return 0;
      }
      if (transfer.sink == nullptr)
        response.body.reserve(static_cast<std::size_t>(std::min<unsigned long long>(length, MAX_RESERVE)));
    }
  }
  response.headers.emplace_back(std::move(name), std::move(value));
  return line.size();
}

// The callbacks run inside libcurl's C code, which no exception may cross;
// a short count makes libcurl abort the transfer instead.
size_t _on_header(char* data, size_t size, size_t count, void* user) {
  try {
    return _read_header(data, size, count, user);
  } catch (...) {
    return 0;
  }
}

size_t _on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (length == 0) return 0;
  transfer.body_bytes += length;
  if (transfer.max_body > 0 && transfer.body_bytes > transfer.max_body) {
    transfer.stopped_by = _too_large(transfer.max_body);
    return 0;
  }
  try {
    if (transfer.sink == nullptr) {
      transfer.response.body.append(data, length);
    } else {
      // Known once the final head has arrived, which precedes any body.
      curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &transfer.response.status);
      (*transfer.sink)(transfer.response, std::string_view(data, length));
    }
    return length;
  } catch (...) {
    transfer.sink_failure = std::current_exception();
    return 0;
  }
}

// libcurl calls this often while data moves and about once a second while
// the peer is silent; returning non-zero aborts the transfer.
int _on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& transfer = *static_cast<Transfer*>(user);
  auto now = Clock::now();
  if (transfer.deadline && now > *transfer.deadline) {
    transfer.stopped_by = _too_long(transfer.total_seconds);
    return 1;
  }
  if (transfer.min_bytes_per_second > 0 && now - transfer.window_start >= transfer.slow_window) {
    const double window = transfer.slow_window.count();
    const double moved = static_cast<double>(down + up - transfer.window_bytes);
    if (moved < transfer.min_bytes_per_second * window) {
      transfer.stopped_by = "the transfer moved less than " + _seconds_text(transfer.min_bytes_per_second) +
                            " bytes a second over " + _seconds_text(window) + " seconds";
      return 1;
    }
    transfer.window_start = now;
    transfer.window_bytes = down + up;
  }
  if (down != transfer.seen_down || up != transfer.seen_up) {
    transfer.seen_down = down;
    transfer.seen_up = up;
    transfer.last_activity = now;
    return 0;
  }
  if (now - transfer.last_activity > transfer.idle_limit) {
    transfer.stopped_by = "Operation timed out: no data for " +
                          std::to_string(std::lround(transfer.idle_limit.count() * 1000)) + " milliseconds";
    return 1;
  }
  return 0;
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool _has_header(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return _iequals(h.first, name); });
}

// Whether a failed transfer may have delivered the whole request. libcurl
// counts body bytes only once the connection (the socket, or its HTTP/2
// layer within the peer's flow-control window) has taken them, so a count
// short of the body proves the server never had all of it. The transfer
// phase starts only after connecting and the TLS handshake; a request without
// a body counts as written from there on, even if its head was cut short.
bool _request_written(CURL* h, std::size_t body_size) {
  curl_off_t pretransfer = 0;
  curl_off_t uploaded = 0;
  long request_size = 0;
  if (curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) != CURLE_OK ||
      curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &uploaded) != CURLE_OK ||
      curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_size) != CURLE_OK) {
    return true;
  }
  const bool started = pretransfer > 0 || request_size > 0;
  return started && uploaded >= static_cast<curl_off_t>(body_size);
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (_iequals(key, name)) return value;
  return {};
}

HttpResponse http_request(const HttpRequest& request) {
  _global_init();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) throw HttpTransportError("cannot create a libcurl handle", false);
  CURL* h = curl.get();

  char error_text[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.handle = h;
  if (request.on_body) transfer.sink = &request.on_body;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Verified against the system's store where the system has one to offer
  // (Windows), otherwise against libcurl's own bundle. Never unverified.
  if (platform::tls_trusts_system_store())
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));

  // The timeout bounds connecting and every wait for data, never the whole
  // transfer: a reply that keeps arriving is never cut off. (libcurl's
  // low-speed check would not do: its speed average lags by seconds.)
  double timeout = request.timeout_seconds > 0 ? request.timeout_seconds : 0.001;
  long timeout_ms = std::max(1L, std::lround(timeout * 1000));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  transfer.idle_limit = std::chrono::duration<double>(timeout);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, _on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

  const std::string& method = request.method;
  bool sends_body = false;
  if (method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    sends_body = true;
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // "Name:" removes a header libcurl would add on its own; "Name;" sends an
  // empty value.
  std::unique_ptr<curl_slist, ListDeleter> header_list;
  auto add = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (!grown) throw HttpTransportError("out of memory building the request headers", false);
    header_list.release();
    header_list.reset(grown);
  };
  for (const auto& [name, value] : request.headers) add(value.empty() ? name + ";" : name + ": " + value);
  if (!_has_header(request.headers, "Accept")) add("Accept:");
  if (!_has_header(request.headers, "Expect")) add("Expect:");
  if (sends_body && !_has_header(request.headers, "Content-Type")) add("Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, _on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  // Larger reads than libcurl's default 16 KiB: replies of tens of
  // megabytes then take a fraction of the system calls.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_BYTES);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, _on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  transfer.max_body = request.max_body_bytes;
  transfer.min_bytes_per_second = request.min_bytes_per_second;
  transfer.slow_window = std::chrono::duration<double>(request.slow_window_seconds);
  transfer.last_activity = transfer.window_start = Clock::now();
  if (request.total_seconds > 0) {
    transfer.total_seconds = request.total_seconds;
    transfer.deadline = transfer.window_start + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(request.total_seconds));
    // The progress check runs about once a second while the peer is silent;
    // libcurl's own bound ends the exchange on time however it stalls.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(1L, std::lround(request.total_seconds * 1000)));
  }
  CURLcode code = curl_easy_perform(h);
  if (transfer.sink_failure) std::rethrow_exception(transfer.sink_failure);
  if (!transfer.stopped_by && code == CURLE_OPERATION_TIMEDOUT && transfer.deadline &&
      Clock::now() >= *transfer.deadline - std::chrono::milliseconds(5)) {
    transfer.stopped_by = _too_long(request.total_seconds);
  }
  if (transfer.stopped_by) {
    throw HttpTransportError(*transfer.stopped_by, _request_written(h, sends_body ? request.body.size() : 0));
  }
  if (code != CURLE_OK) {
    throw HttpTransportError(error_text[0] ? error_text : curl_easy_strerror(code),
                             _request_written(h, sends_body ? request.body.size() : 0));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

}  // namespace support
