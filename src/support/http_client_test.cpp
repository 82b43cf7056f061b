/*
 * Drives http_request() against live peers and checks the reply, or the error, against what the
 * peer saw or did. The fixture tests share one server whose handler picks an answer by path and
 * stores the request, so a test first makes its call and then compares last_request(). The
 * remaining tests bring their own peer for what that server does not offer: a closed port, a bad
 * certificate, an unread body, a reply that never ends. Failure tests check both the message and
 * request_written, which tells a caller whether the server may have acted on the request.
 */
#include "support/http_client.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "support/http_server.h"
#include "test_support.h"
#include "trickling_peer.h"

namespace support {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Pair;

using Headers = std::vector<std::pair<std::string, std::string>>;

// A loopback peer that records what it was sent and answers by path.
class HttpClientTest : public ::testing::Test {
 protected:
  // The handler captures this and runs while tests are in progress, so whatever it shares with
  // them goes through mutex_. Port 0 lets the system pick a free port, which url() reads back from
  // the server.
  HttpClientTest() : server_([this](const ServerRequest& r) { return answer(r); }) {
    server_.start("127.0.0.1", 0);
  }
  ~HttpClientTest() override {
    // Comes before stop() so that a handler still parked on /slow can return, rather than wait on
    // a flag nobody will set any more.
    release_slow();
    server_.stop();
  }

  std::string port() const { return std::to_string(server_.port()); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + port() + path; }

  // Call only after a request has reached the handler: before that last_ is empty and must not be
  // dereferenced. The copy is made while the lock is held, so a later request cannot change what
  // the caller got.
  ServerRequest last_request() {
    std::lock_guard lock(mutex_);
    return *last_;
  }

  // The flag stays set for the rest of the test, so a /slow request that comes later is answered
  // at once. Calling it twice does no harm, which lets the destructor call it after a test already
  // has.
  void release_slow() {
    std::lock_guard lock(mutex_);
    slow_released_ = true;
    cv_.notify_all();
  }

 private:
  ServerResponse answer(const ServerRequest& request) {
    {
      // Recorded before the path is looked at, so requests that get no answer (/drop) or a late
      // one (/slow) are seen too. The inner scope gives the mutex back before the /slow branch
      // locks it again; std::mutex is not recursive, so holding it there would deadlock.
      std::lock_guard lock(mutex_);
      last_ = request;
    }
    ServerResponse response;
    if (request.target == "/slow") {
      std::unique_lock lock(mutex_);
      // Waiting gives up the mutex, so last_request() and release_slow() still work meanwhile. The
      // predicate covers spurious wake-ups and a release that came before the wait began.
      cv_.wait(lock, [this] { return slow_released_; });
      return response;
    }
    if (request.target == "/drop") {
      response.drop_connection = true;
      return response;
    }
    if (request.target.starts_with("/status/")) {
      // "/status/" is 8 characters long, so "/status/404" leaves "404".
      response.status = std::stoi(request.target.substr(8));
      // Sent with whatever status was asked for. It matters for 302: a client that followed it
      // would request /echo, and last_request() would show that target instead.
      response.headers = {{"Location", url("/echo")}};
      response.body = "status body";
      return response;
    }
    if (request.target == "/old") {
      response.http_minor_version = 0;
      response.reason = "Fine By Me";
      response.body = "old style";
      return response;
    }
    // Echo: the body back, and headers whose names keep their odd case.
    response.headers = {{"X-Method", request.method}, {"content-TYPE", "application/octet-stream"}};
    response.body = request.body;
    return response;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<ServerRequest> last_;
  bool slow_released_ = false;
  // Declared last, so it is built after the mutex, condition variable and flag its handler uses,
  // and destroyed before them.
  HttpServer server_;
};

// What the server saw, without the Host header libcurl has to add.
Headers without_host(Headers headers) {
  std::erase_if(headers, [](const auto& h) { return h.first == "Host"; });
  return headers;
}

// ElementsAreArray compares order and count as well as content, so one header added, lost or moved
// by the client fails the case. The bodiless DELETE expects no Content-Length, because
// http_request() then sets only the method name and no post fields.
TEST_F(HttpClientTest, SendsExactlyTheGivenHeadersAndBody) {
  struct Case {
    std::string method;
    Headers headers;
    std::string body;
    Headers expected_seen;
  };
  const std::vector<Case> cases = {
      {"GET",
       {{"X-Api-Key", "k1"}, {"Authorization", "Bearer t"}},
       "",
       {{"X-Api-Key", "k1"}, {"Authorization", "Bearer t"}}},
      {"POST",
       {{"Content-Type", "text/xml; charset=utf-16"}, {"X-Order", "2"}},
       "<ENVELOPE/>",
       {{"Content-Type", "text/xml; charset=utf-16"}, {"X-Order", "2"}, {"Content-Length", "11"}}},
      // No form content type slipped in when the caller gives none.
      {"POST", {}, "a=1", {{"Content-Length", "3"}}},
      {"PUT",
       {{"Content-Type", "application/json"}},
       "{}",
       {{"Content-Type", "application/json"}, {"Content-Length", "2"}}},
      {"DELETE", {{"X-Why", "test"}}, "", {{"X-Why", "test"}}},
      // An Accept the caller asks for is kept.
      {"GET", {{"Accept", "application/json"}}, "", {{"Accept", "application/json"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    HttpRequest request;
    request.method = c.method;
    request.url = url("/echo?x=1");
    request.headers = c.headers;
    request.body = c.body;
    HttpResponse response = http_request(request);

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.body);
    EXPECT_THAT(response.headers,
                ElementsAreArray(Headers{{"X-Method", c.method},
                                         {"content-TYPE", "application/octet-stream"},
                                         {"Content-Length", std::to_string(c.body.size())}}));
    ServerRequest seen = last_request();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/echo?x=1");
    EXPECT_EQ(seen.header("host"), "127.0.0.1:" + port());
    EXPECT_THAT(without_host(seen.headers), ElementsAreArray(c.expected_seen));
  }
}

TEST_F(HttpClientTest, CarriesBinaryAndLargeBodiesUnchanged) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  // The explicit length of 6 is needed: built from the pointer alone, the string would end at its
  // leading zero byte and be empty.
  binary += std::string("\0\r\n\r\n\0", 6);
  std::string large(20 * 1024 * 1024, '\0');
  // Gives neighbouring bytes different values, so pieces joined wrongly are likely to show: i = 0,
  // 1, 2 yield 0, 221 and 187 as unsigned bytes (7919 >> 3 is 989, and 989 mod 256 is 221). The
  // pattern repeats every 2048 bytes.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 3);

  for (const std::string* body : {&binary, &large}) {
    HttpRequest request;
    request.method = "POST";
    request.url = url("/echo");
    request.body = *body;
    HttpResponse response = http_request(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.size(), body->size());
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing 20 MiB; the size check
    // above gives the readable hint.
    EXPECT_TRUE(response.body == *body);
    EXPECT_TRUE(last_request().body == *body);
    EXPECT_EQ(last_request().header("Expect"), "");  // libcurl asks for one on big bodies unless told not to
  }
}

TEST_F(HttpClientTest, ErrorStatusesAndRedirectsAreResponses) {
  for (int status : {404, 500, 302}) {
    SCOPED_TRACE(status);
    HttpRequest request;
    request.url = url("/status/" + std::to_string(status));
    HttpResponse response = http_request(request);
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.body, "status body");
    EXPECT_EQ(last_request().target, "/status/" + std::to_string(status));  // the redirect was not followed
  }
}

TEST_F(HttpClientTest, BodySinkGetsThePiecesInOrderWithTheStatus) {
  std::string large(8 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 3);
  struct Case {
    std::string path;
    std::string body;
    long status;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/echo", large, 200, large},
      {"/status/404", "", 404, "status body"},
      {"/echo", "", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest request;
    request.method = "POST";
    request.url = url(c.path);
    request.body = c.body;
    std::string received;
    std::size_t pieces = 0;
    std::set<long> statuses;
    request.on_body = [&](const HttpResponse& head, std::string_view piece) {
      statuses.insert(head.status);
      EXPECT_NE(head.header("content-length"), "");
      received.append(piece);
      ++pieces;
    };
    HttpResponse response = http_request(request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, "");
    EXPECT_TRUE(received == c.expected);
    // With an empty reply the sink is never called, so no status is collected. Otherwise the set
    // must hold the final status alone, which shows it was already known at the first piece.
    EXPECT_EQ(statuses, c.expected.empty() ? std::set<long>{} : std::set<long>{c.status});
    // For the 8 MiB reply this asks for at least 8 calls, which rules out collecting it first and
    // handing it over whole. For the short replies the division gives 0 and the check always
    // holds.
    EXPECT_GE(pieces, c.expected.size() / (1024 * 1024));  // handed over as it arrives
  }
}

TEST_F(HttpClientTest, BodySinkExceptionAbortsAndIsRethrownUnchanged) {
  if (testing_support::running_under_wine()) {
    // Seen under Wine only: the server's send to the client that went away
    // sometimes never ends, not even when its time limit cancels it, and
    // the server's stop waits for it.
    GTEST_SKIP() << "Wine leaves a cancelled send to a closed peer pending";
  }
  // Not derived from std::exception, so it can only arrive here if http_request() rethrows the
  // very object the sink threw, without wrapping it or turning it into an HttpTransportError.
  struct Stop {
    std::size_t seen;
  };
  HttpRequest request;
  request.method = "POST";
  request.url = url("/echo");
  // The echoed reply is far larger than the 128 KiB receive buffer, so more pieces would follow
  // the first if the transfer were not aborted. That gives the check for exactly one call its
  // meaning.
  request.body = std::string(4 * 1024 * 1024, 'x');
  int calls = 0;
  request.on_body = [&](const HttpResponse&, std::string_view piece) {
    ++calls;
    throw Stop{piece.size()};
  };
  try {
    http_request(request);
    ADD_FAILURE() << "no exception";
  } catch (const Stop& stop) {
    EXPECT_GT(stop.seen, 0u);
  }
  EXPECT_EQ(calls, 1);
}

TEST_F(HttpClientTest, ReadsAnHttp10ReplyWithItsOwnReason) {
  HttpRequest request;
  request.url = url("/old");
  HttpResponse response = http_request(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "old style");
}

TEST_F(HttpClientTest, TransportFailuresThrowLibcurlsText) {
  HttpRequest dropped;
  dropped.url = url("/drop");
  try {
    http_request(dropped);
    ADD_FAILURE() << "no error for a dropped connection";
  } catch (const HttpTransportError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Empty reply from server"));
    EXPECT_TRUE(e.request_written);  // the server read it, then went away
  }

  // A silent server fails the call whether or not a body went out first.
  for (const char* method : {"GET", "POST"}) {
    HttpRequest silent;
    silent.method = method;
    silent.url = url("/slow");
    silent.body = method == std::string("POST") ? "<ENVELOPE/>" : "";
    // The idle limit ends the call after about a second without a byte either way, with a message
    // that contains "timed out". By then the request has gone out, so request_written must be
    // true.
    silent.timeout_seconds = 1;
    try {
      http_request(silent);
      ADD_FAILURE() << "no error for a silent server on " << method;
    } catch (const HttpTransportError& e) {
      EXPECT_THAT(e.what(), HasSubstr("timed out")) << method;
      EXPECT_TRUE(e.request_written) << method;
    }
  }
  // The handlers of both silent requests are still parked in answer() at this point, although the
  // client gave up on them long ago.
  release_slow();
}

TEST(HttpClient, RefusedConnectionThrows) {
  unsigned short port;
  {
    // Started only to learn a port that was free a moment ago. Leaving the block destroys the
    // server, so nothing should be listening there when the request is made.
    HttpServer server([](const ServerRequest&) { return ServerResponse{}; });
    server.start("127.0.0.1", 0);
    port = server.port();
  }
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  request.timeout_seconds = 5;
  try {
    http_request(request);
    ADD_FAILURE() << "no error for a closed port";
  } catch (const HttpTransportError& e) {
    // libcurl's wording for a refused connection differs between versions, so either form is
    // accepted.
    EXPECT_THAT(e.what(), AnyOf(HasSubstr("Couldn't connect"), HasSubstr("Failed to connect")));
    // There is no body, so the upload count cannot decide this: the result is false because the
    // transfer phase never began.
    EXPECT_FALSE(e.request_written);
  }
}

// An HTTPS peer with a certificate that no authority vouches for (the
// openssl command's test server): the handshake fails on the certificate,
// before the request went out. Verification is never switched off.
TEST(HttpClient, CertificateNobodyVouchesForIsRefused) {
  if (testing_support::running_under_wine())
    GTEST_SKIP() << "Schannel under Wine accepts a certificate that no authority vouches for; real Windows "
                    "and the Linux build refuse it";
  testing_support::TempDir dir;
  const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  auto made = testing_support::run_process(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
       "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1", "-keyout", key, "-out", cert});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const unsigned short port = testing_support::free_port();
  testing_support::BackgroundProcess server(
      {"/usr/bin/openssl", "s_server", "-accept", std::to_string(port), "-cert", cert, "-key", key, "-www"});
  // The process needs time before it listens. Connecting too early would be refused, which also
  // leaves request_written false but says nothing about certificates.
  ASSERT_TRUE(testing_support::wait_until([&] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
  })) << server.err();

  HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(port) + "/";
  request.timeout_seconds = 10;
  try {
    http_request(request);
    ADD_FAILURE() << "no error for an unverified certificate";
  } catch (const HttpTransportError& e) {
    EXPECT_THAT(e.what(), HasSubstr("certificate"));
    EXPECT_FALSE(e.request_written);
  }
}

// Takes a request's head but never its body, then closes the connection or
// stays silent until released. Its receive buffer is kept small so that
// hardly any body fits on its side.
class BodyRefusingPeer {
 public:
  explicit BodyRefusingPeer(bool close) : acceptor_(io_) {
    acceptor_.open(boost::asio::ip::tcp::v4());
    // Set before listen() because accepted sockets take their buffer size from the listening one,
    // and the window offered to the client is settled during the TCP handshake.
    acceptor_.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    thread_ = std::thread([this, close, released = released_.get_future()] {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::string head;
      boost::asio::read_until(socket, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
      // In silent mode the socket stays open but unread until release(), so the client's own time
      // limit has to end the transfer.
      if (!close) released.wait();
      socket.close(ec);
    });
  }
  ~BodyRefusingPeer() {
    // Must come before join(): a silent peer's thread waits on the future and would otherwise
    // never finish.
    release();
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  void release() {
    // A promise throws if it is given a value twice. The exchange lets only the first caller
    // through, so a test may release the peer before the destructor does.
    if (!released_set_.exchange(true)) released_.set_value();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::promise<void> released_;
  std::atomic<bool> released_set_ = false;
  std::thread thread_;
};

// More than the kernel lets a sender queue on one connection (the largest
// TCP send buffer), with room to spare: such a body cannot have gone out
// whole to a peer that does not read it.
std::size_t more_than_a_sender_can_queue() {
  std::ifstream sysctl("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t min = 0, initial = 0, max = 0;
  // The file lists the minimum, default and maximum send buffer in bytes, and only the last counts
  // here. A maximum of 4194304 gives a body of 8388608 bytes; where the file cannot be read, 16
  // MiB is assumed and the body is 20 MiB.
  if (!(sysctl >> min >> initial >> max)) max = 16u * 1024 * 1024;
  return max + 4u * 1024 * 1024;
}

TEST(HttpClient, BodyNotTakenByThePeerIsNotWritten) {
  const std::string body(more_than_a_sender_can_queue(), 'x');
  for (bool close : {true, false}) {
    SCOPED_TRACE(close ? "peer closes" : "peer silent");
    BodyRefusingPeer peer(close);
    HttpRequest request;
    request.method = "POST";
    request.url = peer.url();
    request.body = body;
    // A closing peer ends the transfer itself, so 30 seconds is only a backstop. With the silent
    // peer the time-out is the very thing that ends it, so it is kept short.
    request.timeout_seconds = close ? 30 : 0.3;
    try {
      http_request(request);
      ADD_FAILURE() << "no error";
    } catch (const HttpTransportError& e) {
      // The connection was made and the head sent, so the result rests on the upload count alone:
      // fewer bytes than the body holds were taken, hence false.
      EXPECT_FALSE(e.request_written) << e.what();
    }
  }
}

TEST(HttpClient, BoundsTheWholeExchangeItsPaceAndTheReplySize) {
  using namespace std::chrono_literals;
  // Each wait is short, the reply never ends.
  testing_support::TricklingPeer endless("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", 50ms);
  // Has no Content-Length, so the reply's size cannot be refused from its head and has to be
  // counted as the body arrives.
  testing_support::TricklingPeer unframed("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 2ms);
  struct Case {
    const char* name;
    std::string url;
    std::function<void(HttpRequest&)> bound;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"whole exchange", endless.url(), [](HttpRequest& r) { r.total_seconds = 1; },
       "the exchange took longer than the 1 seconds allowed for it"},
      {"whole exchange, streamed", endless.url(),
       [](HttpRequest& r) {
         // The message prints the number as a stream does by default, so 1.5 reads "1.5" while a
         // whole 1.0 reads "1".
         r.total_seconds = 1.5;
         r.on_body = [](const HttpResponse&, std::string_view) {};
       },
       "the exchange took longer than the 1.5 seconds allowed for it"},
      {"pace", endless.url(),
       [](HttpRequest& r) {
         r.min_bytes_per_second = 1024;
         r.slow_window_seconds = 1;
       },
       "the transfer moved less than 1024 bytes a second over 1 seconds"},
      {"declared size", endless.url(), [](HttpRequest& r) { r.max_body_bytes = 99999; },
       "the reply is larger than the 99999 bytes allowed"},
      {"size as it arrives", unframed.url(),
       [](HttpRequest& r) {
         // The running count is checked before a piece reaches the sink, so the piece that takes
         // the total past 20 is not delivered. The "declared size" case above stops earlier, at
         // the header, because 100000 exceeds 99999.
         r.max_body_bytes = 20;
         r.on_body = [](const HttpResponse&, std::string_view) {};
       },
       "the reply is larger than the 20 bytes allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = c.url;
    // Far longer than the gaps between the peers' bytes, so the idle limit stays out of the way
    // and the bound set by the case is what ends the transfer.
    request.timeout_seconds = 30;
    c.bound(request);
    try {
      http_request(request);
      ADD_FAILURE() << "no error";
    } catch (const HttpTransportError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_TRUE(e.request_written);
    }
  }
}

TEST_F(HttpClientTest, ServesSeveralThreadsAtOnce) {
  constexpr int THREADS = 8;
  constexpr int REQUESTS = 10;
  // One slot per thread, sized before any thread starts, so the threads write to separate strings
  // and need no lock. A later failure in the same thread replaces an earlier one.
  std::vector<std::string> failures(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // t is copied because the loop goes on changing it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < REQUESTS; ++i) {
        HttpRequest request;
        request.method = "POST";
        request.url = url("/echo");
        // The text is unique to the thread and request, so a reply that reached the wrong caller
        // shows up as a wrong body.
        request.body = "thread " + std::to_string(t) + " request " + std::to_string(i);
        try {
          HttpResponse response = http_request(request);
          if (response.body != request.body) failures[t] = "wrong body: " + response.body;
        } catch (const HttpTransportError& e) {
          failures[t] = e.what();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace support
