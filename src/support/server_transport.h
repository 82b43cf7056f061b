// What an HttpServer connection's bytes pass through: plain TCP unless
// ServerOptions::transport makes something else for each connection (TLS,
// say). The server keeps the socket, its timeouts and the closing; the
// transport only turns bytes into bytes. Each operation is started on the
// connection's own thread and completes once, through that connection's
// io_context, never inside the call that starts it.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

namespace support {

class ServerTransport {
 public:
  using Completion = std::function<void(boost::system::error_code, std::size_t)>;

  virtual ~ServerTransport() = default;

  // Called once, before anything else; the stream outlives the transport.
  virtual void attach(boost::beast::tcp_stream& stream) = 0;
  // Before the request is read, under the request's deadline.
  virtual void async_handshake(Completion done) = 0;
  virtual void async_read_some(boost::asio::mutable_buffer buffer, Completion done) = 0;
  virtual void async_write_some(std::span<const boost::asio::const_buffer> buffers, Completion done) = 0;
  // After the reply: ends the exchange so that the peer gets the whole reply
  // before the socket is closed (under a short limit the server sets).
  virtual void async_close(Completion done) = 0;
};

}  // namespace support
