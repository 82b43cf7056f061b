// A blocking HTTP(S) client on libcurl: one connection per request, TLS
// certificates and host names verified, a timeout for connecting and for
// every wait for data, and such bounds on the whole exchange and the reply's
// size as the caller gives.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent exactly as given, in order. Nothing else is added beyond what HTTP
  // itself needs (Host, Content-Length; no Accept, no Expect).
  HttpHeaders headers;
  std::string body;
  // Bounds the connection set-up and every wait for data (not the whole
  // transfer): a reply that keeps arriving is never cut off.
  double timeout_seconds = 60;
  // Bounds the whole exchange, connecting to the last byte; 0: no bound.
  double total_seconds = 0;
  // A transfer that moves fewer than min_bytes_per_second on average over
  // any stretch of slow_window_seconds is ended; 0: no check.
  double min_bytes_per_second = 0;
  double slow_window_seconds = 0;
  // The largest reply body taken, streamed or not; 0: no bound.
  std::size_t max_body_bytes = 0;
  // When set, the reply body is handed over piece by piece as it arrives,
  // with the final reply's head (status, whatever it is, and headers; its
  // body empty); the response's body then stays empty. For replies too large to hold whole. An exception
  // thrown here aborts the transfer and is rethrown unchanged by
  // http_request (a reply was arriving, so the request had gone out).
  std::function<void(const HttpResponse& head, std::string_view piece)> on_body;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // as received, names as the server wrote them
  std::string body;     // raw bytes; empty when the request had on_body

  // First header with that name, compared case-insensitively; empty if none.
  std::string header(std::string_view name) const;
};

// The request could not be completed: no connection, a time-out, a TLS
// failure, a broken reply, a reply past one of the request's bounds. what()
// carries libcurl's description, or names the bound.
//
// request_written: false only when the request (head and whole body) is
// known not to have been handed to the connection completely, so the server
// cannot have acted on it: no name resolution, refused connection, TLS
// handshake failure, time-out while connecting, failure while the body was
// still going out. True whenever it may have reached the server (no reply
// in time, connection reset while reading the reply), and when unsure.
struct HttpTransportError : std::runtime_error {
  explicit HttpTransportError(const std::string& what, bool request_written = true)
      : std::runtime_error(what), request_written(request_written) {}
  bool request_written;
};

// Any status (also 4xx/5xx) is a response; only transport failures throw.
// Safe to call from several threads at once.
HttpResponse http_request(const HttpRequest& request);

}  // namespace support
