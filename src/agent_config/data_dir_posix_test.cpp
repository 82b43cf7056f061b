// The log redirection of a program without a console, run in a forked
// child so that redirecting its output touches only the child (POSIX only;
// the Windows build runs the built program without a console instead).
#include "agent_config/data_dir.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>

namespace agent_config {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

std::string bytes(std::uintmax_t count) {
  return std::string(static_cast<size_t>(count), 'x');
}

class DataDirLogTest : public testing::Test {
 protected:
  TempDir tmp_;
};

struct ChildRun {
  int exit_code = -1;
  std::string console;  // what reached the child's original output
};

// Runs `body` in a forked child whose standard output and error are a pipe
// read here, so redirecting them touches only the child.
ChildRun in_child(const std::function<int()>& body) {
  std::cout.flush();
  std::fflush(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    ::_exit(body());  // no exit handlers, no flushing: only written lines count
  }
  ::close(fds[1]);
  ChildRun run;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n > 0)
      run.console.append(buf, static_cast<size_t>(n));
    else if (errno != EINTR)
      break;
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

TEST_F(DataDirLogTest, WindowlessOutputIsAppendedToTheLogInOrder) {
  const std::string lines = "out one\nerr two\nout three\n";
  fs::path log = tmp_ / "agent.log", older = tmp_ / "agent.log.1", oldest = tmp_ / "agent.log.4";
  struct Case {
    const char* what;
    std::uintmax_t size;
    bool older_held;  // the oldest generation is a folder with content: rotation fails
    std::string log_after;
    std::string older_after;
  };
  const Case cases[] = {
      {"at the limit", LOG_MAX_BYTES, false, bytes(LOG_MAX_BYTES) + lines, "older generation"},
      {"above the limit", LOG_MAX_BYTES + 1, false, lines, bytes(LOG_MAX_BYTES + 1)},
      {"rotation fails", LOG_MAX_BYTES + 1, true, bytes(LOG_MAX_BYTES + 1) + lines, ""},
  };
  for (const Case& c : cases) {
    fs::remove_all(older);
    fs::remove_all(oldest);
    write_file(log, bytes(c.size));
    if (c.older_held)
      fs::create_directories(oldest / "held");
    else
      write_file(older, "older generation");

    ChildRun run = in_child([&] {
      std::optional<fs::path> to = detail::ensure_stdio_in(tmp_.path());
      std::cout << "out one\n";
      std::fprintf(stderr, "err two\n");
      std::cout << "out three\n";
      return to == log ? 0 : 1;
    });
    EXPECT_EQ(run.exit_code, 0) << c.what;
    EXPECT_EQ(run.console, "") << c.what;
    EXPECT_TRUE(read_file(log) == c.log_after) << c.what;
    if (c.older_held) {
      EXPECT_TRUE(fs::is_directory(oldest / "held")) << c.what;
    } else {
      EXPECT_TRUE(read_file(older) == c.older_after) << c.what;
    }
  }
}

TEST_F(DataDirLogTest, LogThatCannotBeOpenedDiscardsTheOutput) {
  fs::create_directories(tmp_ / "agent.log");
  ChildRun run = in_child([&] {
    std::optional<fs::path> to = detail::ensure_stdio_in(tmp_.path());
    std::cout << "lost\n";
    std::fprintf(stderr, "lost too\n");
    return to ? 1 : 0;
  });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.console, "");
  EXPECT_TRUE(fs::is_empty(tmp_ / "agent.log"));
}

}  // namespace
}  // namespace agent_config
