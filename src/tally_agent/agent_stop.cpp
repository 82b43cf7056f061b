/*
 * Asks a running agent over HTTP to shut down, then polls until it is gone or the patience runs
 * out. `_agent_runs` answers both the question before the request and the one in the wait loop, so
 * the return value depends on whether an agent still runs, not on how it replied to the request.
 */
#include "tally_agent/agent_stop.h"

#include "platform/platform.h"
#include "support/http_client.h"
#include "tally_agent/agent.h"

#include <chrono>
#include <iostream>
#include <thread>

namespace tally_agent {

namespace {

constexpr double SHUTDOWN_REQUEST_TIMEOUT_SECONDS = 5;
constexpr auto LOCK_POLL_PAUSE = std::chrono::milliseconds(250);

// Whether an agent runs: it holds the lock (taken here, the lock is
// released again at once), or, where no lock can be had at all, it answers.
bool _agent_runs(const AgentSettings& settings) {
  platform::FileLock::Outcome outcome = platform::FileLock::Outcome::failed;
  const auto lock = platform::FileLock::try_lock(settings.lock_file, &outcome);
  if (outcome == platform::FileLock::Outcome::failed) return agent_answers(settings);
  return outcome != platform::FileLock::Outcome::acquired;
}

}  // namespace

int stop_running_agent(const AgentSettings& settings, double patience_seconds) {
  if (!_agent_runs(settings)) {
    std::cout << "No agent is running." << std::endl;
    return 0;
  }
  support::HttpRequest request;
  request.method = "POST";
  request.url = status_url(settings) + "shutdown";
  request.timeout_seconds = SHUTDOWN_REQUEST_TIMEOUT_SECONDS;
  // A failed request or a status other than 200 is only printed: the agent may be ending all the
  // same, and the loop below finds out.
  try {
    const support::HttpResponse reply = support::http_request(request);
    if (reply.status != 200)
      std::cout << "The agent answered the stop request with HTTP " << reply.status << "." << std::endl;
  } catch (const std::exception& e) {
    std::cout << "The agent did not take the stop request at " << request.url << ": " << e.what()
              << std::endl;
  }
  // Counted from after the request, so the request's own time comes on top of the patience. The
  // steady clock ignores changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(patience_seconds);
  while (_agent_runs(settings)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::cout << "The agent still runs " << patience_seconds << " seconds after it was asked to stop."
                << std::endl;
      return 1;
    }
    std::this_thread::sleep_for(LOCK_POLL_PAUSE);
  }
  std::cout << "The agent has stopped." << std::endl;
  return 0;
}

}  // namespace tally_agent
