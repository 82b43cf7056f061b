/*
 * Support code that lets tests change their surroundings and put them back, and run other programs
 * under control. Environment changes and temporary directories are undone by destructors, so a
 * test that throws still cleans up. Programs run in two ways: one call that waits, collects both
 * output streams through pipes and enforces a deadline, or an object that owns a running child and
 * sends its output to files. Both build their argument and environment arrays with the same
 * helpers and start the child with posix_spawn. The remaining helpers find a port, watch or kill a
 * process by pid, and locate built programs.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace testing_support {

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) {
  set(name, value);
}

ScopedEnv::~ScopedEnv() {
  // Undo in reverse order, because one name may be set more than once. If A was 1 and is set to 2
  // and then 3, the saved values are 1 and 2; restoring 2 and then 1 ends at the original.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  const char* old = std::getenv(name.c_str());
  // Copy the old value before changing the variable, since setenv and unsetenv may invalidate the
  // pointer getenv returned. An absent variable is saved as nullopt, which keeps it distinct from
  // one set to an empty string.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qalvo-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real directory name
  // afterwards.
  if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken away the owner's permissions on the directory, and its entries could not
  // be removed then. Errors go into a local error_code because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ignored);
  std::filesystem::remove_all(path_, ignored);
}

namespace {

// Starts from this process's environment and applies options.env on top: a value adds or replaces
// a variable, nullopt removes it. Going through a map leaves one entry per name.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Builds the null-terminated pointer array that posix_spawn expects. The pointers refer to the
// strings in items, so that vector must outlive the result and stay unmodified while it is in use.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// Runs a program to its end or to the deadline. argv[0] must be a path, as posix_spawn does not
// search PATH; a relative one is resolved after the change to working_dir.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.close_output) {
    // The pipes are close-on-exec, so the reads below end at once.
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
  } else {
    // The duplicated descriptors do not carry the close-on-exec flag, so the child keeps these two
    // while the original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.working_dir) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());

  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_environment(options);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, c_args[0], &actions, nullptr, c_args.data(), c_env.data());
  // The parent must also close its write ends; while it held them, the reads below would never see
  // end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // posix_spawn returns the error number instead of setting errno.
    throw std::system_error(rc, std::generic_category(), "posix_spawn " + argv[0]);
  }

  ProcessResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.timeout_seconds);
  int open_count = 2;
  bool killed = false;
  // Both pipes are drained together, so a child that fills one while the other is idle cannot
  // block for good.
  while (open_count > 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is cut to whole milliseconds, so 0.4 ms left counts as 0 and the child is
    // killed.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so a finished stream drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) ::close(fd.fd);
  // A child whose output is closed (or that closed it itself) is still held
  // to the deadline.
  int status = 0;
  for (;;) {
    // After a kill the wait may block, since the child is sure to end; before that it polls every
    // 10 ms so the deadline can still be checked.
    pid_t done = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (done == 0 && std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
    } else if (done == 0) {
      ::usleep(10000);
    }
  }
  // A child that was killed here or died from a signal leaves exit_code at its initial value.
  if (!killed && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv) {
  start(argv, nullptr);
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  start(argv, &options);
}

// Output goes to files, so the child never stalls on a full pipe and its output can be read while
// it runs. Null options mean the child inherits this process's environment unchanged.
void BackgroundProcess::start(const std::vector<std::string>& argv, const ProcessOptions* options) {
  const std::string out_file = (output_ / "stdout").string();
  const std::string err_file = (output_ / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (options && options->working_dir)
    posix_spawn_file_actions_addchdir_np(&actions, options->working_dir->c_str());
  std::vector<std::string> args = argv;
  auto c_args = c_strings(args);
  std::vector<std::string> env = options ? child_environment(*options) : std::vector<std::string>{};
  auto c_env = c_strings(env);
  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, c_args[0], &actions, nullptr, c_args.data(), options ? c_env.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn " + argv[0]);
  pid_ = pid;
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string BackgroundProcess::out() const {
  return read_file(output_ / "stdout");
}

std::string BackgroundProcess::err() const {
  return read_file(output_ / "stderr");
}

// Asks the child to stop and blocks, without a time limit, until it has. Returns its exit code, or
// -1 if there is no child or it did not exit normally, as when SIGTERM itself ended it.
int BackgroundProcess::terminate() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  // Once reaped, the pid may be reused by another process, so it is forgotten to keep later calls
  // and the destructor from signalling it.
  pid_ = -1;
  return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<int> BackgroundProcess::wait_for_exit(double timeout_seconds) {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  const bool ended = wait_until(
      [&] {
        pid_t done = 0;
        while ((done = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        return done == pid_;
      },
      timeout_seconds);
  // On a timeout pid_ is kept, so the caller can wait again, terminate or kill. A child ended by a
  // signal gives -1 instead of nullopt.
  if (!ended) return std::nullopt;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BackgroundProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

unsigned short free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is zero, which makes the kernel pick an unused one; getsockname then reads
  // back the choice.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "bind 127.0.0.1:0");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool process_running(unsigned long pid) {
  // /proc/<pid>/stat: "pid (comm) state ..."; Z is a zombie, X is dead.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name may itself contain parentheses, so search from the end: in "42 (a) b) S 1"
  // the last ')' is followed by a space and then the state S.
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

void kill_process(unsigned long pid) {
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // The target need not be a child of this process, so waitpid may not work; its state in /proc is
  // watched instead, for up to 30 seconds.
  wait_until([&] { return !process_running(pid); }, 30);
}

bool running_under_wine() {
  return false;
}

std::filesystem::path built_program(const std::string& name) {
  return std::filesystem::path(QALVO_BINARY_DIR) / "bin" / name;
}

}  // namespace testing_support
