// A small loopback-capable HTTP server on Boost.Beast: one thread per
// connection, full control of the status line, header order and connection
// close. Used by the simulators now and by the agent's bridge later.
//
// Every connection carries one request and one reply and is then closed,
// whatever the request asked for. Requests may have bodies up to 64 MB
// (larger: 413); malformed ones get 400 without reaching the handler, and a
// handler that throws gives 500. A request must arrive whole within 60
// seconds, and a peer that takes nothing for 60 seconds is dropped.
//
// At most 64 connections are served at once. A newcomer past that takes the
// place of the connection that has waited longest for its request; when
// every one is being answered it gets 503 and is closed. Running out of
// descriptors or threads costs connections, never the server: accepting
// pauses a moment and goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

class ServerTransport;  // server_transport.h

struct ServerRequest {
  std::string method;
  std::string target;   // path and query as sent
  std::string version;  // "HTTP/1.1"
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
  // Runs on the connection's thread once the reply has been written.
  std::function<void()> after_write;
  // For a body too long to hold: after `body`, the pieces this returns,
  // written as they come until it returns an empty one or the peer goes.
  // The reply then carries no Content-Length and ends when the connection
  // closes.
  std::function<std::string()> body_stream{};
  // A body many replies share (a long list many callers ask for at once):
  // written instead of `body` when set, never copied.
  std::shared_ptr<const std::string> shared_body{};
  std::string_view body_text() const { return shared_body ? std::string_view(*shared_body) : body; }
};

using RequestHandler = std::function<ServerResponse(const ServerRequest&)>;

struct ServerOptions {
  // Headers that open every reply, the server's own error replies included
  // (a Server and a Date header, say); asked afresh for each reply.
  std::function<std::vector<std::pair<std::string, std::string>>()> leading_headers;
  // The HTTP version of the server's own error replies ("HTTP/1.{minor}").
  int http_minor_version = 1;
  // Sees a request once its head has arrived, before its body is read; a
  // reply given here is sent instead of reading on.
  std::function<std::optional<ServerResponse>(const ServerRequest&)> on_head;
  // Sees every reply written, with its request (a request the server could
  // not parse comes with an empty method and target).
  std::function<void(const ServerRequest&, const ServerResponse&)> on_reply;
  // Larger bodies get 413; a declared length is refused before the body is
  // read.
  std::uint64_t body_limit = 64ull * 1024 * 1024;
  // The whole request, head and body, must arrive within this.
  std::chrono::milliseconds request_deadline = std::chrono::seconds(60);
  // The most connections served at once.
  std::size_t max_connections = 64;
  // Makes, for each accepted connection, what its bytes pass through (TLS,
  // say); empty: plain TCP. Past the connection cap a newcomer is told 503
  // only over plain TCP; over another transport it is just closed.
  std::function<std::unique_ptr<ServerTransport>()> transport;
};

class HttpServer {
 public:
  explicit HttpServer(RequestHandler handler, ServerOptions options = {});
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
