#include "support/http_server.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/platform.h"
#include "support/server_transport.h"

namespace support {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Why a port could not be had, in the same words on every system: Windows'
// own texts for these depend on its language, and may be missing (Wine).
std::string _listen_error_words(const boost::system::error_code& code) {
  if (code == asio::error::address_in_use) return "Address already in use";
  if (code == asio::error::access_denied) return "Permission denied";
  return code.message();
}

constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;
constexpr std::size_t READ_BUFFER_BYTES = 64 * 1024;
// A peer that takes nothing of the reply for this long gives its thread back.
constexpr auto IDLE_LIMIT = std::chrono::seconds(60);
// After the reply the peer's leftover bytes are read away before closing, so
// that the close does not reset the connection before the reply is read.
constexpr auto LINGER_LIMIT = std::chrono::seconds(2);
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(100);

bool _iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string _reason(int status) {
  if (status < 0) return {};
  auto known = http::int_to_status(static_cast<unsigned>(status));
  if (known == http::status::unknown) return {};
  return std::string(http::obsolete_reason(known));
}

std::string _response_head(const ServerResponse& response, const ServerOptions& options) {
  std::string head = "HTTP/1." + std::to_string(response.http_minor_version) + " " +
                     std::to_string(response.status) + " " +
                     (response.reason.empty() ? _reason(response.status) : response.reason) + "\r\n";
  if (options.leading_headers) {
    for (const auto& [name, value] : options.leading_headers()) head += name + ": " + value + "\r\n";
  }
  bool framed = false;
  for (const auto& [name, value] : response.headers) {
    head += name + ": " + value + "\r\n";
    if (_iequals(name, "Content-Length") || _iequals(name, "Transfer-Encoding")) framed = true;
  }
  // These statuses carry no body, and no length may be announced for them.
  bool bodiless = response.status / 100 == 1 || response.status == 204 || response.status == 304;
  if (!framed && !bodiless && !response.body_stream)
    head += "Content-Length: " + std::to_string(response.body_text().size()) + "\r\n";
  head += "\r\n";
  return head;
}

void _take_head(const http::request<http::string_body>& head, ServerRequest& request) {
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  request.version = "HTTP/" + std::to_string(head.version() / 10) + "." + std::to_string(head.version() % 10);
  for (const auto& field : head)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
}

ServerResponse _plain_reply(int status, std::string text) {
  ServerResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}};
  response.body = std::move(text);
  return response;
}

// The bytes as they are on the wire.
class PlainTransport : public ServerTransport {
 public:
  void attach(beast::tcp_stream& stream) override { stream_ = &stream; }

  void async_handshake(Completion done) override {
    asio::post(stream_->get_executor(), [done = std::move(done)] { done({}, 0); });
  }

  void async_read_some(asio::mutable_buffer buffer, Completion done) override {
    stream_->async_read_some(buffer, std::move(done));
  }

  void async_write_some(std::span<const asio::const_buffer> buffers, Completion done) override {
    stream_->async_write_some(buffers, std::move(done));
  }

  // The peer's leftover bytes are read away until it closes (or the limit
  // set on the stream passes), so that closing does not reset the
  // connection before the reply is read.
  void async_close(Completion done) override {
    beast::error_code ec;
    stream_->socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      asio::post(stream_->get_executor(), [done = std::move(done), ec] { done(ec, 0); });
      return;
    }
    drain(std::move(done));
  }

 private:
  void drain(Completion done) {
    stream_->async_read_some(asio::buffer(scratch_),
                             [this, done = std::move(done)](beast::error_code ec, std::size_t) mutable {
                               if (ec) {
                                 done(ec, 0);
                               } else {
                                 drain(std::move(done));
                               }
                             });
  }

  beast::tcp_stream* stream_ = nullptr;
  std::array<char, 4096> scratch_;
};

// Lets beast's request parser read through a connection's transport.
class TransportReader {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  TransportReader(beast::tcp_stream& stream, ServerTransport& transport)
      : stream_(stream), transport_(transport) {}

  executor_type get_executor() { return stream_.get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          // A transport takes a copyable completion; beast's handlers move only.
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          transport_.async_read_some(
              beast::buffers_front(buffers),
              [shared](beast::error_code ec, std::size_t bytes) { (*shared)(ec, bytes); });
        },
        token, buffers);
  }

 private:
  beast::tcp_stream& stream_;
  ServerTransport& transport_;
};

// Where a connection is, as far as stop() is concerned: only one that is
// answering a request is left to finish.
enum class Phase { reading, answering, closing };

// One accepted connection. It has an io_context of its own so that its
// blocking-style steps can be cut short (timeouts, stop()) by posting to it.
struct Connection {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  // Declared after the stream, which it refers to.
  std::unique_ptr<ServerTransport> transport;
  std::thread thread;
  bool done = false;     // guarded by the server's mutex
  bool evicted = false;  // guarded by the server's mutex: its place was given to a newcomer
  // Set on the connection's own thread, read when choosing one to evict.
  std::atomic<Phase> phase = Phase::reading;

  // Closes the connection on its own thread unless it is answering: a
  // reply under way is finished.
  void close_unless_answering() {
    asio::post(ioc, [this] {
      if (phase != Phase::answering) {
        beast::error_code ignored;
        stream.socket().close(ignored);
      }
    });
  }

  struct Result {
    beast::error_code ec;
    std::size_t bytes = 0;
  };

  // Starts one asynchronous operation and runs it (and whatever was posted)
  // to completion on this thread.
  template <class Initiate>
  Result run(Initiate initiate) {
    Result result{asio::error::would_block, 0};
    initiate([&result](beast::error_code ec, std::size_t bytes) { result = {ec, bytes}; });
    ioc.restart();
    ioc.run();
    return result;
  }

  // Head and body go out together, so that a small reply is one segment.
  beast::error_code write(const std::string& head, std::string_view body) {
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body.data(), body.size())};
    std::span<asio::const_buffer> rest(buffers);
    while (asio::buffer_size(rest) > 0) {
      stream.expires_after(IDLE_LIMIT);
      auto r = run([&](auto handler) { transport->async_write_some(rest, std::move(handler)); });
      if (r.ec) return r.ec;
      std::size_t left = r.bytes;
      while (!rest.empty() && left >= rest.front().size()) {
        left -= rest.front().size();
        rest = rest.subspan(1);
      }
      if (left > 0) rest.front() += left;
    }
    return {};
  }

  void close_after_reply() {
    phase = Phase::closing;
    stream.expires_after(LINGER_LIMIT);
    run([&](auto handler) { transport->async_close(std::move(handler)); });
    beast::error_code ignored;
    stream.socket().close(ignored);
  }
};

}  // namespace

std::string ServerRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (_iequals(key, name)) return value;
  }
  return {};
}

struct HttpServer::Impl {
  RequestHandler handler;
  ServerOptions options;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  unsigned short port = 0;
  std::thread accept_thread;

  std::mutex mutex;
  std::condition_variable idle;
  bool stopping = false;
  bool running = false;  // a thread is running ioc
  std::list<std::shared_ptr<Connection>> connections;

  Impl(RequestHandler h, ServerOptions o) : handler(std::move(h)), options(std::move(o)) {}

  // Writes a reply, reports it and closes; a peer that cannot be written to
  // is just dropped.
  void reply(Connection& c, const ServerRequest& request, const ServerResponse& response) {
    if (c.write(_response_head(response, options), response.body_text())) return;
    if (response.body_stream) {
      const std::string no_head;
      for (std::string piece = response.body_stream(); !piece.empty(); piece = response.body_stream())
        if (c.write(no_head, piece)) return;
    }
    if (options.on_reply) options.on_reply(request, response);
    if (response.after_write) response.after_write();
    c.close_after_reply();
  }

  ~Impl() {
    // Only a server destroyed from its own handler leaves a thread here.
    for (auto& c : connections) {
      if (c->thread.joinable()) c->thread.detach();
    }
  }

  void bind(const std::string& host, unsigned short wanted) {
    std::string where =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(wanted);
    try {
      tcp::resolver resolver(ioc);
      auto endpoint =
          resolver
              .resolve(host, std::to_string(wanted), tcp::resolver::passive | tcp::resolver::numeric_service)
              .begin()
              ->endpoint();
      acceptor.open(endpoint.protocol());
      if (platform::listener_reuses_address()) acceptor.set_option(tcp::acceptor::reuse_address(true));
      acceptor.bind(endpoint);
      acceptor.listen(asio::socket_base::max_listen_connections);
      port = acceptor.local_endpoint().port();
    } catch (const boost::system::system_error& e) {
      beast::error_code ignored;
      acceptor.close(ignored);
      throw std::runtime_error("cannot listen on " + where + ": " + _listen_error_words(e.code()));
    }
  }

  // Out of descriptors, memory and the like: try again shortly rather than
  // spin; the peers wait in the listen backlog meanwhile.
  void accept_later() {
    retry.expires_after(ACCEPT_RETRY);
    retry.async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec) accept_next();
    });
  }

  void accept_next() {
    std::shared_ptr<Connection> c;
    try {
      // Its io_context takes descriptors of its own.
      c = std::make_shared<Connection>();
      c->transport = options.transport ? options.transport() : std::make_unique<PlainTransport>();
      c->transport->attach(c->stream);
    } catch (const std::exception&) {
      accept_later();
      return;
    }
    acceptor.async_accept(c->stream.socket(), [this, c](beast::error_code ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {
        accept_later();
        return;
      }
      launch(c);
      accept_next();
    });
  }

  // Makes room for one more connection: one already answered (its peer
  // lingering before it closes) gives up its place first, else the oldest
  // one still waiting for its request. False when every place is answering.
  bool make_room() {
    std::size_t live = 0;
    Connection* oldest_reading = nullptr;
    Connection* oldest_answered = nullptr;
    for (const auto& other : connections) {
      if (other->done || other->evicted) continue;
      ++live;
      const Phase phase = other->phase;
      if (!oldest_reading && phase == Phase::reading) oldest_reading = other.get();
      if (!oldest_answered && phase == Phase::closing) oldest_answered = other.get();
    }
    if (live < options.max_connections) return true;
    Connection* leaving = oldest_answered ? oldest_answered : oldest_reading;
    if (!leaving) return false;
    leaving->evicted = true;
    leaving->close_unless_answering();
    return true;
  }

  // The newcomer is told at once, without a thread, and closed. Only plain
  // TCP can be told without a handshake first.
  void refuse_busy(Connection& c) {
    beast::error_code ignored;
    if (options.transport) {
      c.stream.socket().close(ignored);
      return;
    }
    ServerResponse response = _plain_reply(503, "Service Unavailable\n");
    response.http_minor_version = options.http_minor_version;
    const std::string reply = _response_head(response, options) + response.body;
    c.stream.socket().non_blocking(true, ignored);
    c.stream.socket().write_some(asio::buffer(reply), ignored);
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    c.stream.socket().close(ignored);
  }

  void launch(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex);
    reap_finished();
    beast::error_code ignored;
    if (stopping) {
      c->stream.socket().close(ignored);
      return;
    }
    if (!make_room()) {
      refuse_busy(*c);
      return;
    }
    try {
      c->thread = std::thread([this, raw = c.get()] {
        serve_connection(*raw);
        std::lock_guard done_lock(mutex);
        raw->done = true;
      });
      connections.push_back(c);
    } catch (const std::system_error&) {
      c->stream.socket().close(ignored);
    }
  }

  // Joins the threads of finished connections; called with the mutex held.
  void reap_finished() {
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  void run_accept_loop() {
    accept_next();
    ioc.run();
    std::lock_guard lock(mutex);
    running = false;
    idle.notify_all();
  }

  void serve_connection(Connection& c) noexcept {
    try {
      serve_request(c);
    } catch (...) {
      // Nothing can be told to the peer any more; the connection just closes.
    }
    beast::error_code ignored;
    c.stream.socket().close(ignored);
  }

  void serve_request(Connection& c) {
    ServerRequest request;
    beast::error_code ec;
    auto peer = c.stream.socket().remote_endpoint(ec);
    if (!ec) request.peer_address = peer.address().to_string();

    beast::flat_buffer buffer;
    // Beast reads as much as the buffer has room for, from 512 bytes: a
    // large body would take tens of thousands of reads, each a round trip
    // through Wine's server when run there.
    buffer.reserve(READ_BUFFER_BYTES);
    http::request_parser<http::string_body> parser;
    parser.body_limit(options.body_limit);
    parser.header_limit(HEADER_LIMIT);
    bool continue_sent = false;
    bool head_seen = false;
    // However slowly the bytes come, the request (and a handshake before
    // it) has this long in all.
    const auto deadline = std::chrono::steady_clock::now() + options.request_deadline;
    c.stream.expires_at(deadline);
    // A peer that fails the handshake (a client refusing the certificate,
    // say) has nothing that could be answered.
    if (c.run([&](auto handler) { c.transport->async_handshake(std::move(handler)); }).ec) return;
    TransportReader reader(c.stream, *c.transport);
    while (!parser.is_done()) {
      c.stream.expires_at(deadline);
      ec = c.run([&](auto handler) { http::async_read_some(reader, buffer, parser, std::move(handler)); }).ec;
      if (ec) break;
      if (parser.is_header_done() && !head_seen) {
        head_seen = true;
        _take_head(parser.get(), request);
        if (options.on_head) {
          if (std::optional<ServerResponse> early = options.on_head(request)) {
            c.phase = Phase::answering;
            reply(c, request, *early);
            return;
          }
        }
      }
      if (parser.is_header_done() && !parser.is_done() && !continue_sent &&
          _iequals(parser.get()[http::field::expect], "100-continue")) {
        continue_sent = true;
        ec = c.write("HTTP/1.1 100 Continue\r\n\r\n", {});
        if (ec) return;
      }
    }
    if (ec && !head_seen && parser.is_header_done()) _take_head(parser.get(), request);
    if (ec) {
      // A peer that went away or fell silent gets no answer; one that sent
      // something that is not HTTP is told so.
      bool malformed = ec.category() == http::make_error_code(http::error::bad_method).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (!malformed) return;
      c.phase = Phase::answering;
      int status = ec == http::error::body_limit ? 413 : ec == http::error::header_limit ? 431 : 400;
      ServerResponse response = _plain_reply(status, _reason(status) + "\n");
      response.http_minor_version = options.http_minor_version;
      reply(c, request, response);
      return;
    }

    c.phase = Phase::answering;
    auto message = parser.release();
    request.body = std::move(message.body());

    ServerResponse response;
    try {
      response = handler(request);
    } catch (...) {
      response = _plain_reply(500, "Internal Server Error\n");
      response.http_minor_version = options.http_minor_version;
    }
    if (response.drop_connection) return;
    reply(c, request, response);
  }

  void stop() {
    std::vector<std::shared_ptr<Connection>> to_join;
    {
      std::unique_lock lock(mutex);
      stopping = true;
      if (running) {
        // The acceptor belongs to the thread running ioc; have it close there.
        asio::post(ioc, [this] {
          beast::error_code ignored;
          acceptor.close(ignored);
          retry.cancel();
        });
        idle.wait(lock, [this] { return !running; });
      } else {
        beast::error_code ignored;
        acceptor.close(ignored);
      }
      for (auto it = connections.begin(); it != connections.end();) {
        Connection* raw = it->get();
        raw->close_unless_answering();
        // A handler that stops its own server cannot wait for itself; its
        // thread is joined by a later stop() (the destructor's).
        if (raw->thread.get_id() == std::this_thread::get_id()) {
          ++it;
        } else {
          to_join.push_back(std::move(*it));
          it = connections.erase(it);
        }
      }
    }
    for (auto& c : to_join) c->thread.join();
    if (accept_thread.joinable() && accept_thread.get_id() != std::this_thread::get_id()) {
      accept_thread.join();
    }
  }
};

HttpServer::HttpServer(RequestHandler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() {
  stop();
}

void HttpServer::start(const std::string& host, unsigned short port) {
  impl_->bind(host, port);
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->running = true;
  }
  try {
    impl_->accept_thread = std::thread([impl = impl_.get()] { impl->run_accept_loop(); });
  } catch (...) {
    std::lock_guard lock(impl_->mutex);
    impl_->running = false;
    throw;
  }
}

void HttpServer::bind(const std::string& host, unsigned short port) {
  impl_->bind(host, port);
}

void HttpServer::serve() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping || impl_->running) return;
    impl_->running = true;
  }
  impl_->run_accept_loop();
}

unsigned short HttpServer::port() const {
  return impl_->port;
}

void HttpServer::stop() {
  impl_->stop();
}

}  // namespace support
