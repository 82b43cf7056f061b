// A blocking HTTP(S) client on libcurl: one connection per request, TLS
// certificates and host names verified, a timeout for connecting and for
// every wait for data.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace support {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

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
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // as received, names as the server wrote them
  std::string body;     // raw bytes
};

// The request could not be completed: no connection, a time-out, a TLS
// failure, a broken reply. what() carries libcurl's description.
struct HttpTransportError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Any status (also 4xx/5xx) is a response; only transport failures throw.
// Safe to call from several threads at once.
HttpResponse http_request(const HttpRequest& request);

}  // namespace support
