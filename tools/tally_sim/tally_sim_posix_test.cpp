// The simulator program stops cleanly on SIGTERM (POSIX only; the Windows
// build's tests stop it with Ctrl+Break through BackgroundProcess).
#include "support/http_client.h"
#include "test_support.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tally_sim {
namespace {

using ::testing::HasSubstr;

TEST(TallySimProgram, ServesUntilTerminated) {
  testing_support::TempDir dir;
  const std::string program = testing_support::built_program("tally_sim").string();
  const std::string port_file = (dir / "port").string();
  const std::string out_file = (dir / "out").string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {program, "--sample", "--port", "0", "--port-file", port_file};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string port;
  if (std::filesystem::exists(port_file)) port = testing_support::read_file(port_file);
  while (!port.empty() && port.back() == '\n') port.pop_back();
  if (!port.empty()) {
    support::HttpRequest request;
    request.url = "http://127.0.0.1:" + port;
    request.timeout_seconds = 10;
    EXPECT_THAT(support::http_request(request).body, HasSubstr("Running"));
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_FALSE(port.empty()) << "no port file";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_THAT(testing_support::read_file(out_file),
              HasSubstr("tally_sim listening on http://127.0.0.1:" + port));
}

}  // namespace
}  // namespace tally_sim
