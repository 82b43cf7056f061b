// The simulator program stops cleanly on SIGTERM (POSIX only; the Windows
// build's tests stop it with Ctrl+Break through BackgroundProcess).
#include "support/http_client.h"
#include "test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tally_sim {
namespace {

using ::testing::HasSubstr;

TEST(TallySimProgram, ServesUntilTerminated) {
  testing_support::TempDir dir;
  const std::string program = testing_support::built_program("tally_sim").string();
  testing_support::BackgroundProcess sim(
      {program, "--sample", "--port", "0", "--port-file", (dir / "port").string()});
  const std::string port = testing_support::read_port_file(dir / "port");
  ASSERT_FALSE(port.empty()) << "no port file: " << sim.err();
  support::HttpRequest request;
  request.url = "http://127.0.0.1:" + port;
  request.timeout_seconds = 10;
  EXPECT_THAT(support::http_request(request).body, HasSubstr("Running"));
  EXPECT_EQ(sim.terminate(), 0);
  EXPECT_THAT(sim.out(), HasSubstr("tally_sim listening on http://127.0.0.1:" + port));
}

}  // namespace
}  // namespace tally_sim
