// The OS layer on POSIX systems (Linux, where we build and test).
#include <fcntl.h>
#include <locale.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <system_error>
#include <vector>

#include "platform/platform.h"

namespace platform {

namespace {

std::string _errno_text(int err) {
  return std::system_category().message(err);
}

bool _fail(std::string* error, int err) {
  if (error) *error = _errno_text(err);
  return false;
}

const char* _non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// Opens a file on a descriptor above 2. In a process started without standard
// streams open() would hand out 1 or 2, and console output would land in the
// file; the descriptor is also close-on-exec.
int _open_above_stdio(const char* path, int flags, mode_t mode) {
  int fd = ::open(path, flags | O_CLOEXEC, mode);
  if (fd < 0 || fd > 2) return fd;
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return high;
}

// Points descriptors 1 and 2 at `fd` and lets the C and C++ streams follow.
// Either both move or neither does.
bool _point_stdio_at(int fd) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  int saved_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);  // -1 when 1 was closed
  if (::dup2(fd, STDOUT_FILENO) < 0) {
    if (saved_out >= 0) ::close(saved_out);
    return false;
  }
  if (::dup2(fd, STDERR_FILENO) < 0) {
    if (saved_out >= 0) {
      ::dup2(saved_out, STDOUT_FILENO);
      ::close(saved_out);
    } else {
      ::close(STDOUT_FILENO);
    }
    return false;
  }
  if (saved_out >= 0) ::close(saved_out);
  // Writes to a closed descriptor may have left error states behind.
  std::clearerr(stdout);
  std::clearerr(stderr);
  std::cout.clear();
  std::cerr.clear();
  std::clog.clear();
  set_output_line_buffered();
  return true;
}

bool _writable_descriptor(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
}

bool _write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The absolute path of `name` in PATH, or empty. Relative PATH entries are
// skipped: the current directory must never decide what runs.
std::string _find_in_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

// The case tables of a UTF-8 locale, opened once and never changed, so
// the result does not depend on the process locale; null when there is none.
locale_t _unicode_ctype() {
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
      if (l != nullptr && ::towupper_l(0xE4, l) == 0xC4) return l;
      if (l != nullptr) ::freelocale(l);
    }
    return static_cast<locale_t>(nullptr);
  }();
  return loc;
}

}  // namespace

// ---- paths and process identity -------------------------------------------

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string path_to_utf8(const std::filesystem::path& path) {
  return path.native();
}

std::filesystem::path appdata_base() {
  if (const char* appdata = _non_empty_env("APPDATA")) return appdata;
  if (const char* home = _non_empty_env("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return found->pw_dir;
  return {};
}

std::filesystem::path executable_path() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self;
}

unsigned long current_process_id() {
  return static_cast<unsigned long>(::getpid());
}

std::chrono::year_month_day local_date(std::chrono::system_clock::time_point instant) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return std::chrono::year{local.tm_year + 1900} / static_cast<unsigned>(local.tm_mon + 1) /
         static_cast<unsigned>(local.tm_mday);
}

std::chrono::seconds local_utc_offset(std::chrono::system_clock::time_point instant) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return std::chrono::seconds(local.tm_gmtoff);
}

std::string user_interface_language() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    return language_of_locale_name(value);
  }
  return {};
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void set_current_thread_name(std::string_view name) {
  // The kernel keeps 15 bytes; cut on a UTF-8 character boundary.
  size_t length = std::min<size_t>(name.size(), 15);
  if (length < name.size())
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  std::string cut(name.substr(0, length));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

void set_default_thread_stack_size(std::size_t bytes) {
  pthread_attr_t attributes;
  if (::pthread_getattr_default_np(&attributes) != 0) return;
  if (::pthread_attr_setstacksize(&attributes, bytes) == 0) ::pthread_setattr_default_np(&attributes);
  ::pthread_attr_destroy(&attributes);
}

// ---- text ---------------------------------------------------------------------

char32_t to_lower_code_point(char32_t code_point) {
  locale_t loc = _unicode_ctype();
  return loc ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(code_point), loc)) : code_point;
}

char32_t to_upper_code_point(char32_t code_point) {
  locale_t loc = _unicode_ctype();
  return loc ? static_cast<char32_t>(::towupper_l(static_cast<wint_t>(code_point), loc)) : code_point;
}

// ---- network ------------------------------------------------------------------

bool tls_trusts_system_store() {
  return false;
}

bool listener_reuses_address() {
  return true;
}

// ---- console streams and the log --------------------------------------------

bool has_console_streams() {
  return _writable_descriptor(STDOUT_FILENO) && _writable_descriptor(STDERR_FILENO);
}

bool redirect_output_to_file(const std::filesystem::path& log) {
  int fd = _open_above_stdio(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return false;
  bool ok = _point_stdio_at(fd);
  ::close(fd);
  return ok;
}

void redirect_output_to_null() {
  int fd = _open_above_stdio("/dev/null", O_WRONLY, 0);
  if (fd < 0) return;
  _point_stdio_at(fd);
  ::close(fd);
}

void set_output_line_buffered() {
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
}

const char* line_ending() {
  return "\n";
}

// ---- files ------------------------------------------------------------------

std::optional<FileLock> FileLock::try_lock(const std::filesystem::path& path, Outcome* outcome,
                                           std::string* error) {
  auto report = [&](Outcome result, int err) {
    if (outcome) *outcome = result;
    if (error) *error = err ? _errno_text(err) : std::string();
  };
  int fd = _open_above_stdio(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) {
    report(Outcome::failed, errno);
    return std::nullopt;
  }
  // flock rather than fcntl locks: fcntl locks belong to the process, so a
  // second attempt from the same process would succeed, and closing any
  // descriptor of the file would drop them.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    report(err == EWOULDBLOCK ? Outcome::busy : Outcome::failed, err == EWOULDBLOCK ? 0 : err);
    return std::nullopt;
  }
  report(Outcome::acquired, 0);
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  close();
}

void FileLock::close() noexcept {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing releases the lock
  handle_ = -1;
}

bool FileLock::locks_file_at(const std::filesystem::path& path) const {
  struct stat held {};
  struct stat named {};
  if (handle_ == -1 || ::fstat(static_cast<int>(handle_), &held) != 0 || ::stat(path.c_str(), &named) != 0)
    return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool FileLock::replace_content(std::string_view content, std::string* error) {
  int fd = static_cast<int>(handle_);
  if (fd < 0) return _fail(error, EBADF);
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) < 0 || !_write_all(fd, content))
    return _fail(error, errno);
  return true;
}

bool atomic_replace(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error) {
  if (::rename(from.c_str(), to.c_str()) != 0) return _fail(error, errno);
  return true;
}

bool write_owner_only_file(const std::filesystem::path& path, std::string_view bytes, std::string* error) {
  int fd = _open_above_stdio(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return _fail(error, errno);
  // The mode given to open() only applies to a new file.
  bool ok = ::fchmod(fd, 0600) == 0 && _write_all(fd, bytes) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  return ok ? true : _fail(error, err);
}

// ---- processes and the browser ------------------------------------------------

// Double fork: the intermediate child exits at once and is reaped here, so
// the program is adopted by init and never becomes a zombie of ours, and we
// never wait for it. Between fork and exec only async-signal-safe calls are
// made (other threads may hold locks). A close-on-exec pipe tells whether the
// exec succeeded: it reaches end of file at the exec, or carries errno.
bool start_detached_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                            std::string* error) {
  std::vector<std::string> strings;
  strings.push_back(program.native());
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return _fail(error, errno);
  // Keep the pipe off descriptors 0-2, which the program's streams take.
  for (int& end : status_pipe) {
    if (end > 2) continue;
    int high = ::fcntl(end, F_DUPFD_CLOEXEC, 3);
    ::close(end);
    end = high;
  }
  if (status_pipe[0] < 0 || status_pipe[1] < 0) {
    int err = errno;
    for (int end : status_pipe)
      if (end >= 0) ::close(end);
    return _fail(error, err);
  }

  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return _fail(error, err);
  }
  if (child == 0) {
    const int report = status_pipe[1];
    pid_t grandchild = ::_Fork();  // no fork handlers: other threads' locks are gone
    if (grandchild != 0) {
      if (grandchild < 0) {
        int err = errno;
        (void)!::write(report, &err, sizeof err);
      }
      ::_exit(0);
    }
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      if (null > 2) ::close(null);
    }
    // Nothing else is inherited: no descriptor but the status pipe (which
    // closes at the exec), no blocked or ignored signal.
    ::close_range(3, static_cast<unsigned>(report) - 1, 0);
    ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    ::execv(argv[0], argv.data());
    int err = errno;
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
  }

  ::close(status_pipe[1]);
  int wait_status = 0;
  while (::waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
  }
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(status_pipe[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(status_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) return _fail(error, child_errno);
  return true;
}

bool open_url(const std::string& url, std::string* error) {
  if (!detail::is_browser_url(url)) {
    if (error) *error = "not an http or https URL";
    return false;
  }
  std::string opener = _find_in_path("xdg-open");
  if (opener.empty()) {
    if (error) *error = "xdg-open was not found";
    return false;
  }
  return start_detached_program(opener, {url}, error);
}

// ---- key protection -----------------------------------------------------------

const DataProtection* detail::system_data_protection() {
  return nullptr;
}

}  // namespace platform
