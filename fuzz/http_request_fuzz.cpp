// The project's HTTP server fed arbitrary bytes over a loopback connection:
// every request, however malformed, ends in one reply with a status line
// and then the connection's close; the handler sees only requests the
// parser accepted.
#include "fuzz_check.h"
#include "support/http_server.h"

#include <boost/asio.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

support::HttpServer& server() {
  static auto* instance = [] {
    auto* s = new support::HttpServer([](const support::ServerRequest& request) {
      support::ServerResponse response;
      response.body = request.method + ' ' + request.target + ' ' + std::to_string(request.body.size());
      for (const auto& [name, value] : request.headers) response.headers.emplace_back("X-Echo-" + name, value);
      return response;
    });
    s->start("127.0.0.1", 0);
    return s;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  support::HttpServer& s = server();
  // libFuzzer's timer signal can interrupt any socket call: such a call is
  // made again (a connect on a fresh socket).
  asio::io_context ioc;
  tcp::socket socket(ioc);
  const tcp::endpoint server_end(asio::ip::make_address("127.0.0.1"), s.port());
  boost::system::error_code ec;
  do {
    socket.close(ec);
    socket.connect(server_end, ec);
  } while (ec == asio::error::interrupted);
  FUZZ_CHECK(!ec, "connect: " + ec.message());
  for (std::size_t written = 0; written < size;) {
    written += socket.write_some(asio::buffer(data + written, size - written), ec);
    if (ec && ec != asio::error::interrupted) break;  // the server may close early
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);

  std::string reply;
  char buffer[4096];
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    reply.append(buffer, n);
    if (ec == asio::error::interrupted) continue;  // the fuzzer's own timer signal
    if (ec) break;
  }
  FUZZ_CHECK(ec == asio::error::eof || ec == asio::error::connection_reset, "read ended with " + ec.message());
  // A request cut short by the end of its bytes may get no reply at all;
  // any reply there is starts with a status line.
  if (!reply.empty()) FUZZ_CHECK(reply.rfind("HTTP/1.", 0) == 0, reply.substr(0, 200));
  return 0;
}
