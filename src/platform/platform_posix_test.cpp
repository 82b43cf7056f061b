// The platform layer on POSIX: what platform_test.cpp cannot say for both
// systems.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_test_system.h"
#include "test_support.h"

// Checks the POSIX layer from two sides. What depends on the environment, the clock or the file
// system is called in this process, with variables or the umask changed around the call. What
// depends on the standard descriptors or on inheritance is observed in a probe program, so the
// test runner's own streams stay as they are. A probe that spawn_probe starts is waited for and
// answers by its exit code; a detached one cannot be waited for, so it answers through files that
// the tests poll for.
extern char** environ;

namespace platform {

// The argument is ignored because the text is the same for each case: what the system category
// says for ENOENT.
std::string test_system::missing_text(Missing) {
  return "No such file or directory";
}

namespace {

using testing_support::built_program;
using testing_support::read_file;
using testing_support::run_process;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

const std::filesystem::path PROBE = built_program("platform_probe_child");

// Runs the probe with descriptors arranged by `arrange` (which starts from
// the test's own) and returns its exit code.
int spawn_probe(const std::vector<std::string>& args,
                const std::function<void(posix_spawn_file_actions_t*)>& arrange) {
  // These strings own the characters that argv points into, so the vector must be complete before
  // the first pointer is taken: growing it could move them.
  std::vector<std::string> strings = {PROBE.string()};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  arrange(&actions);
  pid_t pid = 0;
  // The actions run in the child in the order they were added. posix_spawn returns its error
  // number instead of setting errno, and argv[0] is used as a path, with no PATH search.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // Reaping the probe here also matters to the detached-start test, which expects this process to
  // have no children at all.
  waitpid(pid, &status, 0);
  // Death by a signal gives -1, like a failed spawn, so it cannot be mistaken for an expected exit
  // code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits (up to a generous deadline, as a guard against hanging) for a file
// that another process writes.
bool wait_for_file(const std::filesystem::path& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Existence says nothing about content. A file renamed into place is complete when it appears,
  // but one that is still being written may be seen empty.
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(PlatformPosix, AppdataBaseFallsBackToHome) {
  passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  // Copied at once, since getpwuid() returns static storage that a later call may overwrite.
  const std::string account_home = entry->pw_dir;
  struct Case {
    std::optional<std::string> appdata, home;
    std::string expected;
  };
  // APPDATA wins over HOME, and HOME over the account database; an empty value counts as unset. So
  // an empty APPDATA with HOME=/home/clerk gives /home/clerk.
  const std::vector<Case> cases = {
      {"/data/Roaming", "/home/clerk", "/data/Roaming"},
      {"/data/Ünïcode ñame", std::nullopt, "/data/Ünïcode ñame"},
      {"", "/home/clerk", "/home/clerk"},
      {std::nullopt, "/home/clerk", "/home/clerk"},
      {std::nullopt, "", account_home},
      {std::nullopt, std::nullopt, account_home},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("APPDATA", c.appdata);
    env.set("HOME", c.home);
    EXPECT_EQ(appdata_base(), path_from_utf8(c.expected)) << c.appdata.value_or("(unset)");
    EXPECT_EQ(path_to_utf8(appdata_base()), c.expected);
  }
}

TEST(PlatformPosix, ExecutablePathIsTheKernelsOne) {
  // Compares the files themselves, not the spelling of their paths, so /proc/self/exe is followed
  // to the program.
  EXPECT_TRUE(std::filesystem::equivalent(executable_path(), "/proc/self/exe"));
}

TEST(PlatformPosix, ConsoleStreamsNeedBothOutputs) {
  struct Case {
    const char* name;
    std::function<void(posix_spawn_file_actions_t*)> arrange;
    int expected_exit;  // 0: has console streams, 3: has not
  };
  auto to_null = [](posix_spawn_file_actions_t* a, int fd, int flags) {
    posix_spawn_file_actions_addopen(a, fd, "/dev/null", flags, 0);
  };
  // The read-only case shows that an open descriptor is not enough: its access mode must allow
  // writing.
  const std::vector<Case> cases = {
      {"both open", [&](auto* a) { to_null(a, 1, O_WRONLY), to_null(a, 2, O_WRONLY); }, 0},
      {"both closed",
       [](auto* a) { posix_spawn_file_actions_addclose(a, 1), posix_spawn_file_actions_addclose(a, 2); }, 3},
      {"stdout closed", [&](auto* a) { posix_spawn_file_actions_addclose(a, 1), to_null(a, 2, O_WRONLY); },
       3},
      {"stderr closed", [&](auto* a) { to_null(a, 1, O_WRONLY), posix_spawn_file_actions_addclose(a, 2); },
       3},
      {"stdout read-only", [&](auto* a) { to_null(a, 1, O_RDONLY), to_null(a, 2, O_WRONLY); }, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(spawn_probe({"console"}, c.arrange), c.expected_exit) << c.name;
}

TEST(PlatformPosix, RedirectWorksWithAllStandardStreamsClosed) {
  // With 0, 1 and 2 all free a naive open() of the log would take 0.
  TempDir dir;
  auto log = dir / "agent.log";
  // The extra argument makes the probe write to the closed streams first. That can leave error
  // states behind, which the redirection has to clear before later output reaches the log.
  int code = spawn_probe({"redirect", log.string(), "before"}, [&](auto* a) {
    posix_spawn_file_actions_addclose(a, 0);
    posix_spawn_file_actions_addclose(a, 1);
    posix_spawn_file_actions_addclose(a, 2);
  });
  EXPECT_EQ(code, 0);
  // The order across stdout and stderr holds because both are line buffered after the redirection;
  // a fully buffered stdout would put its lines after those of stderr.
  EXPECT_EQ(read_file(log), "one\ntwo\nthree\nfour 4\nfive\n");
}

TEST(PlatformPosix, OwnerOnlyFileIsMode0600) {
  TempDir dir;
  mode_t old_mask = umask(0);  // a mode left to the umask would show as 0666
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  std::string error;
  EXPECT_TRUE(write_owner_only_file(dir / "agent.yaml.tmp", "platform:\n  api_key: k\n", &error)) << error;
  EXPECT_EQ(mode_of(dir / "agent.yaml.tmp"), 0600u);
  EXPECT_EQ(read_file(dir / "agent.yaml.tmp"), "platform:\n  api_key: k\n");

  // An existing, wider file is narrowed and truncated.
  write_file(dir / "agent.yaml", "a much longer earlier content\n");
  chmod((dir / "agent.yaml").c_str(), 0644);
  EXPECT_TRUE(write_owner_only_file(dir / "agent.yaml", "short\n", &error)) << error;
  // This comes from the fchmod() call, as open() left the existing 0644 alone.
  EXPECT_EQ(mode_of(dir / "agent.yaml"), 0600u);
  EXPECT_EQ(read_file(dir / "agent.yaml"), "short\n");

  EXPECT_FALSE(write_owner_only_file(dir / "missing" / "agent.yaml", "x", &error));
  EXPECT_EQ(error, "No such file or directory");
  // The umask belongs to the whole process. The checks above are EXPECTs, which continue after a
  // failure, so this line is still reached.
  umask(old_mask);
}

std::vector<std::string> open_descriptors_of(const std::string& pid) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd"))
    out.push_back(entry.path().filename().string() + " " +
                  std::filesystem::read_symlink(entry.path()).string());
  // Directory order is unspecified, so the entries are sorted, as text: "10 ..." would come before
  // "2 ...".
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PlatformPosix, DetachedProgramInheritsNothingAndLeavesNoChild) {
  TempDir dir;
  auto report = dir / "report", release = dir / "release";
  // A descriptor the child must not inherit.
  int leaked = open((dir / "leak").c_str(), O_WRONLY | O_CREAT, 0600);
  // Opened without O_CLOEXEC, this descriptor would survive an exec; only the closing done in the
  // child keeps it out of the program.
  ASSERT_GE(leaked, 0);
  std::string error;
  ASSERT_TRUE(start_detached_program(PROBE, {"hold", report.string(), release.string()}, &error)) << error;
  close(leaked);

  // No child of ours is left to reap, not even a finished one.
  int reaped = waitpid(-1, nullptr, WNOHANG);
  // Saved before the checks, which may change errno.
  int wait_error = errno;
  // A child still running would give 0 and a finished one its pid; -1 with ECHILD means there is
  // none.
  EXPECT_EQ(reaped, -1);
  EXPECT_EQ(wait_error, ECHILD);

  ASSERT_TRUE(wait_for_file(report));
  const std::string pid = lines_of(read_file(report)).at(0);
  // /proc/<pid>/stat: "pid (comm) state ppid pgrp session ..."
  std::string stat_line = read_file("/proc/" + pid + "/stat");
  // The name in parentheses may itself contain blanks or ")", so parsing starts after the last
  // one. From "12 (a) b) S 1 12 12" this leaves "S 1 12 12".
  std::istringstream stat(stat_line.substr(stat_line.rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  stat >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, pid) << "runs in a session of its own";
  EXPECT_NE(ppid, std::to_string(getpid()));
  EXPECT_EQ(open_descriptors_of(pid),
            (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
  // Ends the probe's wait; otherwise it would linger until its own 60-second limit.
  write_file(release, "");

  // A failed start leaves no child either.
  EXPECT_FALSE(start_detached_program(dir / "no-such-program", {}, &error));
  // Here the exec fails after both forks, so the intermediate child did exist and must have been
  // reaped.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(PlatformPosix, NoDataProtectionOutsideWindows) {
  EXPECT_EQ(data_protection(), nullptr);
}

TEST(PlatformPosix, OpenUrlHandsOnlyWebUrlsToTheOpener) {
  TempDir dir;
  auto calls = dir / "calls";
  // A stand-in for xdg-open that records how it was called.
  auto opener = dir / "xdg-open";
  write_file(opener, "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" + calls.string() + "'\n");
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  // With this directory as the whole PATH, an installed xdg-open cannot be picked up. The script
  // names its shell by absolute path, so it still starts.
  ScopedEnv env("PATH", dir.path().string());

  std::string error;
  for (const char* refused : {"file:///etc/passwd", "-x http://a", "http://a b", "calc.exe"}) {
    EXPECT_FALSE(open_url(refused, &error)) << refused;
    EXPECT_EQ(error, "not an http or https URL");
  }
  // "&" and "$(id)" are legal URL characters that a shell would act on. They must arrive
  // literally, as the opener is executed without a shell in between.
  const std::string url = "http://127.0.0.1:9/status?a=1&b=$(id)";
  ASSERT_TRUE(open_url(url, &error)) << error;
  ASSERT_TRUE(wait_for_file(calls));
  // The opener ran once, for the accepted URL, which came as one argument.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The shell creates the file before printf writes to it, so the closing newline, not the file's
  // existence, marks a finished record.
  for (std::string seen = read_file(calls);
       (seen.empty() || seen.back() != '\n') && std::chrono::steady_clock::now() < deadline;
       seen = read_file(calls))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_file(calls), "1|" + url + "\n");
}

TEST(PlatformPosix, OpenUrlWithoutAnOpenerFails) {
  TempDir dir;
  ScopedEnv env("PATH", dir.path().string());
  std::string error;
  // The URL is valid, so the call gets past the URL check and fails at the search through an empty
  // directory.
  EXPECT_FALSE(open_url("https://app.qalvo.om/", &error));
  EXPECT_EQ(error, "xdg-open was not found");
}

TEST(PlatformPosix, ThreadNamesAreCutToWhatTheSystemKeeps) {
  // The limit is 15 bytes. In the last case 14 letters and the two-byte "ö" make 16; a cut at 15
  // would split the "ö", so it moves back to 14.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tally-watcher", "tally-watcher"},
      {"a-rather-long-thread-name", "a-rather-long-t"},
      {"abcdefghijklmnö", "abcdefghijklmn"},  // never half a character
  };
  for (const auto& [name, expected] : cases) {
    std::string seen;
    // A short-lived thread takes the name, leaving the runner's own alone; join() makes the result
    // safe to read.
    std::thread([&, name = name] {
      set_current_thread_name(name);
      char buffer[64] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
      seen = buffer;
    }).join();
    EXPECT_EQ(seen, expected);
  }
}

// Around midnight of New Year the local date and the UTC date are in
// different years.
TEST(Platform, LocalDateFollowsTheTimeZone) {
  using namespace std::chrono;
  struct Case {
    const char* tz;
    sys_seconds instant;
    year_month_day date;
  };
  const sys_seconds evening = sys_days{2026y / 12 / 31} + 21h;  // 21:00 UTC
  const sys_seconds night = sys_days{2027y / 1 / 1} + 2h;       // 02:00 UTC
  // POSIX TZ offsets count westwards, so "GST-4" is ahead of UTC: 21:00 becomes 01:00 on 1
  // January. "EST5" turns 02:00 into 21:00 on 31 December.
  const std::vector<Case> cases = {
      {"UTC0", evening, 2026y / 12 / 31},
      {"GST-4", evening, 2027y / 1 / 1},  // Muscat, four hours ahead
      {"EST5", night, 2026y / 12 / 31},   // five hours behind
      {"GST-4", night, 2027y / 1 / 1},
  };
  ScopedEnv env;
  for (const Case& c : cases) {
    // localtime_r() need not look at TZ again by itself, so each change is followed by tzset().
    env.set("TZ", c.tz);
    ::tzset();
    EXPECT_EQ(local_date(c.instant), c.date) << c.tz;
  }
  // Without another tzset() the last case's zone could stay in force for later tests.
  env.set("TZ", std::nullopt);
  ::tzset();
}

TEST(PlatformPosix, InterfaceLanguageFollowsTheLocaleVariablesInOrder) {
  struct Case {
    std::optional<std::string> all, messages, lang;
    std::string expected;
  };
  // The first non-empty variable decides, even when it names no language. "C.UTF-8" yields just
  // "c", shorter than the two letters required, hence the empty result.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "ar_OM.UTF-8", "ar"},
      {std::nullopt, "en_GB.UTF-8", "ar_OM.UTF-8", "en"},
      {"ar_OM.UTF-8", "en_GB.UTF-8", "en_GB.UTF-8", "ar"},
      {"", "", "ar_OM.UTF-8", "ar"},  // empty ones do not count
      {std::nullopt, std::nullopt, "C.UTF-8", ""},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    // All three are set in each case, so the locale of the machine running the test cannot leak
    // in.
    env.set("LC_ALL", c.all);
    env.set("LC_MESSAGES", c.messages);
    env.set("LANG", c.lang);
    EXPECT_EQ(user_interface_language(), c.expected) << c.lang.value_or("(unset)");
  }
}

}  // namespace
}  // namespace platform
