// A small loopback-capable HTTP server on Boost.Beast: one thread per
// connection, full control of the status line, header order and connection
// close. Used by the simulators now and by the agent's bridge later.
//
// Every connection carries one request and one reply and is then closed,
// whatever the request asked for. Requests may have bodies up to 64 MB
// (larger: 413); malformed ones get 400 without reaching the handler, and a
// handler that throws gives 500. A peer silent for 60 seconds is dropped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace support {

struct ServerRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer_address;

  // First header with that name, compared case-insensitively; empty if none.
  std::string header(const std::string& name) const;
};

struct ServerResponse {
  int status = 200;
  std::string reason;          // empty: the standard reason phrase of the status
  int http_minor_version = 1;  // 0 answers "HTTP/1.0"
  // Written in this order. Content-Length is added when not given.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Close the connection without writing anything.
  bool drop_connection = false;
};

using RequestHandler = std::function<ServerResponse(const ServerRequest&)>;

class HttpServer {
 public:
  HttpServer(RequestHandler handler);
  ~HttpServer();  // stops the server
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (port 0 picks a free one) and starts accepting on a
  // background thread. Throws std::runtime_error when the bind fails.
  void start(const std::string& host, unsigned short port);
  // Binds, then serves on the calling thread until stop() is called.
  void bind(const std::string& host, unsigned short port);
  void serve();

  // The bound port.
  unsigned short port() const;

  // Stops accepting and closes connections still waiting for a request;
  // handlers already running finish and their replies are written. Waits for
  // all of that; safe to call again, and from a handler (which is then
  // waited for by the destructor).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace support
