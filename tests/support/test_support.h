// Helpers shared by the tests: environment variables set for one test, a
// temporary directory, file I/O and running a program with its output caught.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Sets (or, with nullopt, unsets) environment variables and restores the
// previous values when it goes out of scope.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh directory under the system's temporary folder, removed with all
// its content at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

struct ProcessResult {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables to set (a value) or remove (nullopt) in the child's environment;
  // everything else is inherited.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> working_dir;
  double timeout_seconds = 60;  // the child is killed after this
  // Starts the child with descriptors 1 and 2 closed, as a process without a
  // console; `out` and `err` of the result stay empty.
  bool close_output = false;
};

// Runs a program (argv[0] is its path) and collects its output and status.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A program running in the background while the test talks to it, its
// standard output and error going to files. Killed at the end of the scope
// if still running.
class BackgroundProcess {
 public:
  // Starts the program (argv[0] is its path); throws when it cannot.
  explicit BackgroundProcess(const std::vector<std::string>& argv);
  // The same with its own environment and working directory
  // (options.timeout_seconds and close_output do not apply).
  BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // What it has written so far (on Windows with CR LF read as LF).
  std::string out() const;
  std::string err() const;
  // Sends SIGTERM and waits; the exit code, or -1 when it did not exit normally.
  // On Windows: Ctrl+Break to the program's process group, which Wine does
  // not deliver to a program without a console: it is ended, and -1 returned.
  int terminate();
  // Waits for the program to end by itself: its exit code (-1 when it did
  // not exit normally), or nullopt when it still runs after the time-out.
  std::optional<int> wait_for_exit(double timeout_seconds = 10);
  // Sends SIGKILL and waits until it is gone.
  void kill();
  int pid() const { return pid_; }

 private:
  void start(const std::vector<std::string>& argv, const ProcessOptions* options);

  TempDir output_;
  int pid_ = -1;
  void* process_ = nullptr;  // Windows: the process handle, held until it is waited for
};

// Checks `condition` every few milliseconds until it holds (true) or the
// time is up (false), for things another process does in its own time.
bool wait_until(const std::function<bool()>& condition, double timeout_seconds = 10);

// The port a program wrote into `port_file` (the simulators' --port-file),
// once the file is there; "" when it did not come in time.
std::string read_port_file(const std::filesystem::path& port_file, double timeout_seconds = 10);

// A TCP port on 127.0.0.1 that was free a moment ago (bound with port 0,
// then released), for a program that must be told its port.
unsigned short free_port();

// Whether the process with this id still runs (an ended one that nobody
// has reaped yet does not count).
bool process_running(unsigned long pid);

// Ends the process at once, as a crash would (SIGKILL, TerminateProcess),
// and waits until the system has seen it go.
void kill_process(unsigned long pid);

// Whether the program runs under Wine rather than on Windows itself, for
// the few tests whose subject Wine does differently (always false on POSIX).
bool running_under_wine();

// Path of a program built into the build tree's bin/ directory (on Windows:
// with ".exe", found from the running test program's own folder).
std::filesystem::path built_program(const std::string& name);

}  // namespace testing_support
