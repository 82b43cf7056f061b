// For the window's tests against a real agent in the test program: the
// watcher of tally_agent's fixture over both simulators, its bridge on a
// free port of 127.0.0.1 that the window is told, and a data folder of
// the test's own.
#pragma once

#include "agent_ui/status_window.h"
#include "agent_ui/ui_test_support.h"
#include "support/http_server.h"
#include "tally_agent/agent_test_fixture.h"
#include "tally_agent/bridge.h"
#include "test_support.h"

#include <memory>
#include <string>

namespace agent_ui::testing_support {

class WindowOverAgent : public tally_agent::testing_fixture::AgentTest {
 public:
  void SetUp() override {
    test_application();
    AgentTest::SetUp();
    env.set("APPDATA", (dir / "appdata").string());
    env.set("QALVO_AGENT_CONFIG", std::nullopt);
  }

  void TearDown() override {
    window.reset();
    server.reset();
  }

  void serve_bridge() {
    tally_agent::BridgeSettings s{
        "127.0.0.1", 0, tally.url(), platform.url(), tally_agent::testing_fixture::COMPANY, std::nullopt, ""};
    handler = std::make_unique<tally_agent::Handler>(*watcher, s, [] {});
    server = std::make_unique<support::HttpServer>(
        [this](const support::ServerRequest& r) { return (*handler)(r); }, handler->server_options());
    server->start("127.0.0.1", 0);
    env.set("AGENT_BIND_PORT", std::to_string(server->port()));
  }

  ::testing_support::ScopedEnv env;
  std::unique_ptr<tally_agent::Handler> handler;
  std::unique_ptr<support::HttpServer> server;
  std::unique_ptr<StatusWindow> window;
};

}  // namespace agent_ui::testing_support
