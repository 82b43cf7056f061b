/*
 * Drives HttpServer over real loopback sockets and checks the bytes that come back. A test builds
 * a server around a handler lambda, starts it on a port the system picks, and talks to it through
 * RawClient, usually by way of exchange(), which sends one request and reads until the server
 * closes. Handlers run on other threads than the assertions, so what they share is guarded by a
 * mutex, an atomic or a future. Blocking handlers and raw idle sockets bring about the states
 * under test: full places, running handlers, expired deadlines. GreetingTransport swaps the plain
 * socket I/O for a counted one with a handshake.
 */
#include "support/http_server.h"

#include "support/server_transport.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>

namespace support {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Headers = std::vector<std::pair<std::string, std::string>>;

// A raw peer, so that the exact bytes on the wire can be checked.
class RawClient {
 public:
  explicit RawClient(unsigned short port) : socket_(ioc_) {
    // The throwing overload: a refused connection leaves the constructor as system_error, which
    // the test of serve() checks for at its end.
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Blocks until size bytes are in, for replies after which the connection stays open and
  // read_all() would wait for more.
  std::string read_exactly(std::size_t size) {
    std::string bytes(size, '\0');
    asio::read(socket_, asio::buffer(bytes));
    return bytes;
  }
  tcp::socket& socket() { return socket_; }
  // Everything up to the server's close.
  std::string read_all() {
    std::string reply;
    // Reading until the close always ends in an error code, so the overload that doesn't throw is
    // used. A clean close is eof; a reset or any other error fails the expectation, though the
    // bytes received so far are still returned.
    boost::system::error_code ec;
    asio::read(socket_, asio::dynamic_buffer(reply), ec);
    EXPECT_EQ(ec, asio::error::eof);
    return reply;
  }

 private:
  // Declared before socket_, which is constructed from it and must be destroyed first.
  asio::io_context ioc_;
  tcp::socket socket_;
};

// Returns only because the server closes after its reply; against a server that kept the
// connection alive it would block.
std::string exchange(unsigned short port, const std::string& bytes) {
  RawClient client(port);
  client.send(bytes);
  return client.read_all();
}

const std::string SIMPLE_GET = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(HttpServer, WritesTheReplyExactlyAsGiven) {
  struct Case {
    ServerResponse response;
    std::string wire;
  };
  // The third value of a response is the minor HTTP version: 0 gives HTTP/1.0, 1 gives HTTP/1.1.
  // An empty reason becomes the standard phrase for the status. Content-Length is added after the
  // given headers, unless they already hold one in any letter case or the status is 204.
  const std::vector<Case> cases = {
      {{200,
        "",
        0,
        {{"Server", "sim 1.0"}, {"Date", "Mon"}, {"Content-Type", "text/plain"}},
        "hi",
        false,
        {}},
       "HTTP/1.0 200 OK\r\nServer: sim 1.0\r\nDate: Mon\r\nContent-Type: text/plain\r\nContent-Length: "
       "2\r\n\r\nhi"},
      {{404, "", 1, {}, "nope", false, {}}, "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"},
      // Own reason; repeated names stay where they were put.
      {{200, "Custom Words", 0, {{"b", "1"}, {"A", "2"}, {"b", "3"}}, "", false, {}},
       "HTTP/1.0 200 Custom Words\r\nb: 1\r\nA: 2\r\nb: 3\r\nContent-Length: 0\r\n\r\n"},
      {{200, "", 1, {{"content-length", "3"}}, "abc", false, {}},
       "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabc"},
      {{204, "", 1, {{"X", "y"}}, "", false, {}}, "HTTP/1.1 204 No Content\r\nX: y\r\n\r\n"},
  };
  // Guards next, which the test replaces between exchanges while the handler reads it on a server
  // thread.
  std::mutex mutex;
  ServerResponse next;
  HttpServer server([&](const ServerRequest&) {
    std::lock_guard lock(mutex);
    return next;
  });
  // Port 0 lets the system choose a free port, so tests can't collide; server.port() then tells
  // which one it is.
  server.start("127.0.0.1", 0);
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mutex);
      next = c.response;
    }
    EXPECT_EQ(exchange(server.port(), SIMPLE_GET), c.wire);
  }
}

TEST(HttpServer, HandsTheRequestOverAsSent) {
  // Declared before the server, as is seen, so the server is destroyed before the objects its
  // handler refers to.
  std::mutex mutex;
  std::vector<ServerRequest> seen;
  HttpServer server([&](const ServerRequest& request) {
    std::lock_guard lock(mutex);
    seen.push_back(request);
    return ServerResponse{};
  });
  server.start("127.0.0.1", 0);

  // The length is given because the body holds a NUL: without it the string would end after "ab".
  // The seven bytes are a, b, NUL, CR, LF, c and d.
  const std::string body("ab\0\r\ncd", 7);
  exchange(server.port(),
           "POST /path?q=a%20b HTTP/1.1\r\nHost: h\r\nX-Mixed-Case: A\r\nx-dup: 1\r\nX-Dup: 2\r\n"
           "Content-Length: 7\r\n\r\n" +
               body);
  // Two chunks of 3 and 2 bytes, then the empty one that ends the body; the handler should see
  // "abcde" without the framing.
  exchange(server.port(),
           "PUT /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
           "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");

  // A client that asks before sending its body is told to go on.
  RawClient waiting(server.port());
  waiting.send("POST /continue HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  // The interim reply is 21 characters and two line ends of 2 bytes, 25 in all. Reading exactly
  // that many leaves the final reply for read_all() below.
  EXPECT_EQ(waiting.read_exactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  waiting.send("wxyz");
  EXPECT_THAT(waiting.read_all(), StartsWith("HTTP/1.1 200 OK\r\n"));

  // All three replies have been read, so the handler calls are over and seen is read without the
  // lock. ASSERT stops the test here if a request is absent, before the indexing below.
  ASSERT_EQ(seen.size(), 3u);
  const ServerRequest& first = seen[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/path?q=a%20b");
  EXPECT_THAT(
      first.headers,
      ElementsAreArray(Headers{
          {"Host", "h"}, {"X-Mixed-Case", "A"}, {"x-dup", "1"}, {"X-Dup", "2"}, {"Content-Length", "7"}}));
  EXPECT_EQ(first.body, body);
  EXPECT_EQ(first.peer_address, "127.0.0.1");
  EXPECT_EQ(first.header("x-mixed-case"), "A");
  // The look-up ignores case, so both x-dup and X-Dup match; the first one sent wins.
  EXPECT_EQ(first.header("X-DUP"), "1");
  EXPECT_EQ(first.header("Absent"), "");

  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].body, "abcde");
  EXPECT_EQ(seen[2].body, "wxyz");
}

TEST(HttpServer, AnswersFailuresAndDropsWhenAsked) {
  std::atomic<int> calls = 0;
  HttpServer server([&](const ServerRequest& request) -> ServerResponse {
    ++calls;
    if (request.target == "/throw") throw std::runtime_error("details not for the peer");
    ServerResponse response;
    response.drop_connection = request.target == "/drop";
    return response;
  });
  server.start("127.0.0.1", 0);

  std::string bad = exchange(server.port(), "NOT AN HTTP REQUEST\r\n\r\n");
  EXPECT_THAT(bad, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  // The handler is not called for a request that can't be parsed.
  EXPECT_EQ(calls, 0);

  // Refused before the whole request has arrived; the reply must still get through.
  std::string huge_head =
      exchange(server.port(), "GET / HTTP/1.1\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n");
  EXPECT_THAT(huge_head, StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  EXPECT_EQ(calls, 0);

  std::string failed = exchange(server.port(), "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(failed, StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_THAT(failed, Not(HasSubstr("details")));

  // A dropped connection ends in a clean close without a single byte; read_all() would report a
  // reset.
  EXPECT_EQ(exchange(server.port(), "GET /drop HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  // Only /throw and /drop reached the handler; the malformed and the oversized request did not.
  EXPECT_EQ(calls, 2);
}

TEST(HttpServer, RefusesAPortInUse) {
  HttpServer first([](const ServerRequest&) { return ServerResponse{}; });
  first.start("127.0.0.1", 0);
  const std::string expected =
      "cannot listen on 127.0.0.1:" + std::to_string(first.port()) + ": Address already in use";

  HttpServer second([](const ServerRequest&) { return ServerResponse{}; });
  try {
    second.start("127.0.0.1", first.port());
    ADD_FAILURE() << "second server started on a taken port";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), expected);
  }
  // bind() on its own reports the taken port too, before any serving.
  EXPECT_THROW(second.bind("127.0.0.1", first.port()), std::runtime_error);
}

TEST(HttpServer, RunsHandlersConcurrently) {
  constexpr int CLIENTS = 4;
  std::mutex mutex;
  std::condition_variable cv;
  int inside = 0;
  HttpServer server([&](const ServerRequest&) {
    // The wait below gives up this lock while it sleeps, which is what lets the other handlers in
    // to raise the count.
    std::unique_lock lock(mutex);
    ++inside;
    cv.notify_all();
    // Only handlers that run side by side can all see the full count; the
    // wait is a guard against hanging, not a measurement.
    bool together = cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside == CLIENTS; });
    ServerResponse response;
    response.body = together ? "together" : "alone";
    return response;
  });
  server.start("127.0.0.1", 0);

  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < CLIENTS; ++i) {
    // launch::async forces a thread per client. Deferred calls would run one after another inside
    // get(), and the handlers could never meet.
    replies.push_back(std::async(std::launch::async, [&] { return exchange(server.port(), SIMPLE_GET); }));
  }
  for (auto& reply : replies) EXPECT_THAT(reply.get(), HasSubstr("\r\n\r\ntogether"));
}

TEST(HttpServer, StopClosesIdleConnectionsAndFinishesRunningOnes) {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  HttpServer server([&](const ServerRequest& request) {
    // Only /hold blocks; the plain request used below to order the connections must be answered
    // right away.
    if (request.target == "/hold") {
      std::unique_lock lock(mutex);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    ServerResponse response;
    response.body = "done " + request.target;
    return response;
  });
  server.start("127.0.0.1", 0);

  // Two kinds of unanswered connection: one that has sent nothing, and one stopped in the middle
  // of its headers.
  RawClient idle(server.port());
  RawClient partial(server.port());
  partial.send("GET /never-finished HTTP/1.1\r\nHost:");
  // Connections are accepted in order: once this one is answered, the two
  // above are being served too.
  EXPECT_THAT(exchange(server.port(), SIMPLE_GET), HasSubstr("done /"));

  auto held = std::async(std::launch::async,
                         [&] { return exchange(server.port(), "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"); });
  {
    // Waits until the handler is really running, so that stop() meets a request in progress and
    // not one still on its way.
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return entered; });
  }
  // Runs on its own thread, so this one stays free to release the handler if stop() waits for it.
  auto stopped = std::async(std::launch::async, [&] { server.stop(); });
  // Both closes are awaited before released is set, so they can't depend on the held handler
  // finishing.
  EXPECT_EQ(idle.read_all(), "");
  EXPECT_EQ(partial.read_all(), "");
  {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
  stopped.get();
  EXPECT_THAT(held.get(), HasSubstr("\r\n\r\ndone /hold"));
  server.stop();  // again: nothing left to do
}

// Peers that read their answer and keep the connection open a while
// (a client closing late) give their places to newcomers: an answered
// connection never holds one.
TEST(HttpServer, AnsweredPeersThatLingerHoldNoPlace) {
  ServerOptions options;
  options.max_connections = 2;
  HttpServer server(
      [](const ServerRequest& request) {
        ServerResponse response;
        response.body = "done " + request.target;
        return response;
      },
      options);
  server.start("127.0.0.1", 0);
  // Owning the clients here keeps their sockets open. With two places, the third round would
  // already find both taken if an answered connection still counted.
  std::vector<std::unique_ptr<RawClient>> lingering;
  for (int i = 0; i < 6; ++i) {
    lingering.push_back(std::make_unique<RawClient>(server.port()));
    lingering.back()->send(SIMPLE_GET);
    EXPECT_THAT(lingering.back()->read_all(), HasSubstr("done /")) << i;
  }
  EXPECT_THAT(exchange(server.port(), SIMPLE_GET), HasSubstr("done /"));
}

TEST(HttpServer, BoundsItsConnectionsTheirRequestTimeAndBodySize) {
  std::mutex mutex;
  std::condition_variable cv;
  int holding = 0;
  bool released = false;
  ServerOptions options;
  options.max_connections = 3;
  options.request_deadline = std::chrono::seconds(1);
  options.body_limit = 1000;
  std::atomic<int> calls = 0;
  HttpServer server(
      [&](const ServerRequest& request) {
        ++calls;
        if (request.target == "/hold") {
          std::unique_lock lock(mutex);
          ++holding;
          cv.notify_all();
          cv.wait(lock, [&] { return released; });
        }
        ServerResponse response;
        response.body = "done " + request.target;
        return response;
      },
      options);
  server.start("127.0.0.1", 0);
  const std::string hold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";

  // Every place answering: a newcomer is refused at once.
  std::vector<std::future<std::string>> held;
  for (int i = 0; i < 3; ++i)
    held.push_back(std::async(std::launch::async, [&] { return exchange(server.port(), hold); }));
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return holding == 3; });
  }
  // Sends no request: the 503 must come from the connection alone. The read below bypasses
  // read_all(), which insists on eof, because only the bytes received matter here.
  RawClient refused(server.port());
  boost::system::error_code ec;
  std::string busy;
  asio::read(refused.socket(), asio::dynamic_buffer(busy), ec);
  EXPECT_THAT(busy, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
  for (auto& reply : held) EXPECT_THAT(reply.get(), HasSubstr("done /hold"));

  // Idle peers give their places up to newcomers, oldest first.
  std::vector<std::unique_ptr<RawClient>> idle;
  // Twenty silent peers against three places; the request that follows must still get one.
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<RawClient>(server.port()));
  EXPECT_THAT(exchange(server.port(), SIMPLE_GET), HasSubstr("done /"));
  EXPECT_EQ(idle.front()->read_all(), "");

  // A request trickled byte by byte ends at its deadline, unanswered.
  RawClient slow(server.port());
  slow.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  std::atomic<bool> trickling = true;
  // Writes from a second thread while this one waits for the close. At one byte per 100 ms the 100
  // byte body would take about 10 s, so roughly ten bytes are out when the 1 s deadline passes. If
  // each byte extended the deadline, the body would complete and a reply would arrive.
  std::thread trickle([&] {
    for (int i = 0; i < 100 && trickling; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Writing fails once the server has closed; an exception leaving this thread would end the
      // whole program.
      boost::system::error_code ignored;
      slow.socket().write_some(asio::buffer("b", 1), ignored);
      if (ignored) return;
    }
  });
  EXPECT_EQ(slow.read_all(), "");
  trickling = false;
  // Joined before slow goes out of scope, since the thread writes to its socket.
  trickle.join();

  // A declared body past the limit is refused before it is sent.
  EXPECT_THAT(exchange(server.port(), "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n"),
              StartsWith("HTTP/1.1 413 Payload Too Large\r\n"));
  // Three /hold requests and one plain one. The refused, idle, trickled and oversized connections
  // never reached the handler.
  EXPECT_EQ(calls, 4);
}

TEST(HttpServer, ServesOnTheCallingThreadUntilAHandlerStopsIt) {
  // Lets the handler reach the server that owns it; set before bind(), so it is never null when a
  // request comes in.
  HttpServer* self = nullptr;
  HttpServer server([&](const ServerRequest& request) {
    if (request.target == "/quit") self->stop();
    ServerResponse response;
    response.body = "bye";
    return response;
  });
  self = &server;
  // Binding here, not on the serving thread, settles the port before the first client asks for it.
  server.bind("127.0.0.1", 0);
  std::thread serving([&] { server.serve(); });

  EXPECT_THAT(exchange(server.port(), SIMPLE_GET), HasSubstr("\r\n\r\nbye"));
  // stop() is called from inside the handler, and its own reply must still go out in full.
  EXPECT_THAT(exchange(server.port(), "GET /quit HTTP/1.1\r\nHost: x\r\n\r\n"), HasSubstr("\r\n\r\nbye"));
  // Returns only once serve() has, which the handler's stop() must bring about. After that nothing
  // listens, and connecting fails.
  serving.join();
  EXPECT_THROW(RawClient{server.port()}, boost::system::system_error);
}

// Stands in for TLS: the peer opens with one byte, '!', and every byte
// written is counted.
class GreetingTransport : public ServerTransport {
 public:
  explicit GreetingTransport(std::atomic<std::size_t>& written) : written_(written) {}
  // Must come before the other calls, which use stream_ unchecked. The stream is borrowed, not
  // owned.
  void attach(boost::beast::tcp_stream& stream) override { stream_ = &stream; }
  void async_handshake(Completion done) override {
    stream_->async_read_some(asio::buffer(&greeting_, 1),
                             [this, done](boost::system::error_code ec, std::size_t) {
                               // A wrong byte turns a successful read into access_denied; a failed
                               // read passes its own error on.
                               done(!ec && greeting_ != '!' ? asio::error::access_denied : ec, 0);
                             });
  }
  void async_read_some(asio::mutable_buffer buffer, Completion done) override {
    stream_->async_read_some(buffer, std::move(done));
  }
  void async_write_some(std::span<const asio::const_buffer> buffers, Completion done) override {
    // Counts what was actually written, which may be less than the buffers hold, and does so
    // before done lets the server go on.
    stream_->async_write_some(buffers, [this, done](boost::system::error_code ec, std::size_t bytes) {
      written_ += bytes;
      done(ec, bytes);
    });
  }
  void async_close(Completion done) override {
    // Posted rather than called directly, so done never runs inside async_close() itself.
    asio::post(stream_->get_executor(), [done] { done({}, 0); });
  }

 private:
  boost::beast::tcp_stream* stream_ = nullptr;
  std::atomic<std::size_t>& written_;
  // A member, because the buffer must outlive async_handshake() until the read completes.
  char greeting_ = 0;
};

TEST(HttpServer, ServesThroughATransportWithItsHandshakeUnderTheDeadline) {
  // One set_value() releases every handler waiting on the shared future, including one that begins
  // to wait only afterwards.
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding = 0;
  std::atomic<std::size_t> written = 0;
  ServerOptions options;
  options.max_connections = 2;
  options.request_deadline = std::chrono::milliseconds(300);
  // A factory, since a GreetingTransport holds the stream and greeting byte of a single
  // connection.
  options.transport = [&] { return std::make_unique<GreetingTransport>(written); };
  HttpServer server(
      [&](const ServerRequest& request) {
        if (request.target == "/hold") {
          ++holding;
          released.wait();
        }
        ServerResponse response;
        response.body = "done " + request.target;
        return response;
      },
      options);
  server.start("127.0.0.1", 0);

  // The request comes in and the reply goes out through the transport,
  // after its handshake.
  const std::string reply = exchange(server.port(), "!" + SIMPLE_GET);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(reply, HasSubstr("\r\n\r\ndone /"));
  // Equal counts show that the whole reply went through the transport. This is checked before
  // further replies add to the total.
  EXPECT_EQ(written, reply.size());

  // A peer that never finishes its handshake is closed at the deadline.
  RawClient stuck(server.port());
  EXPECT_EQ(stuck.read_all(), "");

  // Every place answering: a newcomer, which has had no handshake, is
  // closed without a word.
  const std::string hold = "!GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::future<std::string>> held;
  for (int i = 0; i < 2; ++i)
    held.push_back(std::async(std::launch::async, [&] { return exchange(server.port(), hold); }));
  while (holding < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  RawClient refused(server.port());
  EXPECT_EQ(refused.read_all(), "");
  // Must precede the get() calls below, which would otherwise wait forever for the held replies.
  release.set_value();
  for (auto& answer : held) EXPECT_THAT(answer.get(), HasSubstr("done /hold"));
}

}  // namespace
}  // namespace support
