// The window's calls to the agent, against small HTTP peers on loopback.
#include "agent_ui/agent_calls.h"

#include "support/http_server.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace agent_ui {
namespace {

using nlohmann::ordered_json;
using testing_support::ScopedEnv;

// Answers every request with one status and body, and remembers the last
// request.
class Peer {
 public:
  // The handler runs while the test thread is still waiting inside _api, so it takes the status,
  // body and delay by copy and reaches the shared members through this.
  Peer(int status, std::string body, int delay_ms = 0)
      : server_([=, this](const support::ServerRequest& request) {
          {
            // The lock covers just the copy of the request and is released before the sleep, so
            // last() need not wait out the delay of a slow peer.
            std::lock_guard lock(mutex_);
            last_ = request;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
          support::ServerResponse response;
          response.status = status;
          response.body = body;
          return response;
        }) {
    // Port 0 lets the system pick a free port, so tests must ask port() for the number and put it
    // in AGENT_BIND_PORT.
    server_.start("127.0.0.1", 0);
  }
  unsigned short port() const { return server_.port(); }
  support::ServerRequest last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  // The server is declared last and therefore destroyed first, while the mutex and the stored
  // request its handler uses still exist.
  std::mutex mutex_;
  support::ServerRequest last_;
  support::HttpServer server_;
};

// An empty object and nullopt are different results here: a 204 without a body gives {}, while a
// 404 whose body is a valid {} gives nullopt.
TEST(AgentCalls, RepliesBecomeValuesEmptyMapsOrNothing) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<ordered_json> expected;
  };
  const std::vector<Case> cases = {
      {"an object", 200, R"({"sent": 2, "prefix": "ZRC-"})", ordered_json{{"sent", 2}, {"prefix", "ZRC-"}}},
      {"a list after white space", 200, " \r\n\t[1, 2]\n", ordered_json::array({1, 2})},
      {"invalid bytes replaced", 200, "{\"company\": \"caf\xe9\"}",
       ordered_json{{"company", "caf\xef\xbf\xbd"}}},
      {"a page that is not JSON", 200, "<html>stopped</html>", ordered_json::object()},
      {"an empty body", 204, "", ordered_json::object()},
      {"JSON that does not parse", 200, "{\"sent\": ", std::nullopt},
      {"an error status", 404, "{}", std::nullopt},
      {"a server failure", 503, "{\"error\": \"busy\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.status, c.body);
    // Each case has its own peer and port, which works because _api looks the port up at every
    // call.
    ScopedEnv env("AGENT_BIND_PORT", std::to_string(peer.port()));
    EXPECT_EQ(_api("/watch"), c.expected);
  }
}

TEST(AgentCalls, RequestGoesToLoopbackWithoutOrigin) {
  Peer peer(200, "{}");
  ScopedEnv env("AGENT_BIND_PORT", std::to_string(peer.port()));
  // The agent may listen on every address; the window still asks 127.0.0.1.
  env.set("AGENT_BIND_HOST", "0.0.0.0");
  // This checks that a reply came, not what it holds: an optional with an empty object in it
  // counts as true.
  ASSERT_TRUE(_api("/shutdown", "POST"));
  const support::ServerRequest request = peer.last();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/shutdown");
  EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(request.header("Origin"), "");
  EXPECT_EQ(request.body, "");
  EXPECT_EQ(request.peer_address, "127.0.0.1");
}

TEST(AgentCalls, NoAnswerInTimeOrNobodyListeningGivesNothing) {
  // The peer waits 2000 ms and the call below allows 0.3 s, so the time limit ends the call well
  // before the answer.
  Peer slow(200, "{}", 2000);
  ScopedEnv env("AGENT_BIND_PORT", std::to_string(slow.port()));
  EXPECT_EQ(_api("/watch", "GET", 0.3), std::nullopt);
  env.set("AGENT_BIND_PORT", std::to_string(testing_support::free_port()));
  EXPECT_EQ(_api("/watch"), std::nullopt);
}

TEST(AgentCalls, PortIsResolvedAtEachCall) {
  ScopedEnv env("AGENT_BIND_PORT", "19001");
  EXPECT_EQ(_port(), 19001);
  env.set("AGENT_BIND_PORT", "19002");
  EXPECT_EQ(_port(), 19002);
}

}  // namespace
}  // namespace agent_ui
