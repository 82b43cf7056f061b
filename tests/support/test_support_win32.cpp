// The test helpers on Windows, where the Windows build's tests run (under
// Wine on the build machine).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsock2.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "test_support.h"

namespace testing_support {

namespace {

std::wstring _wide(const std::string& text) {
  return platform::path_from_utf8(text).native();
}

std::string _utf8(const std::wstring& text) {
  return platform::path_to_utf8(std::filesystem::path(text));
}

std::system_error _last_error(const std::string& what) {
  return std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

// Sets both copies of the environment: the C runtime's, which _wgetenv reads in ScopedEnv::set,
// and the process's own, which GetEnvironmentStringsW reads when a child's block is built.
void _put_env(const std::string& name, const std::optional<std::string>& value) {
  // An empty value removes the variable; so does no value.
  ::_wputenv_s(_wide(name).c_str(), value ? _wide(*value).c_str() : L"");
  ::SetEnvironmentVariableW(_wide(name).c_str(), value && !value->empty() ? _wide(*value).c_str() : nullptr);
}

// The child's environment block: ours with the changes of `options`.
// Windows compares variable names without regard to case.
std::wstring _environment_block(const ProcessOptions& options) {
  std::vector<std::pair<std::wstring, std::wstring>> vars;
  wchar_t* strings = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; entry && *entry; entry += std::wcslen(entry) + 1) {
    std::wstring text = entry;
    // Searching from index 1 skips that leading sign: "=C:=C:\dir" splits at 3 into "=C:" and
    // "C:\dir".
    size_t eq = text.find(L'=', 1);  // "=C:=C:\dir" entries start with '='
    if (eq != std::wstring::npos) vars.emplace_back(text.substr(0, eq), text.substr(eq + 1));
  }
  ::FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : options.env) {
    std::wstring wide_name = _wide(name);
    // The old entry goes first, whatever its case, so that setting "path" replaces "Path" rather
    // than adding a second; a nullopt value stops here and leaves the variable out.
    std::erase_if(vars,
                  [&](const auto& var) { return ::_wcsicmp(var.first.c_str(), wide_name.c_str()) == 0; });
    if (value) vars.emplace_back(wide_name, _wide(*value));
  }
  // The block is laid out as "A=1", null, "B=2", null, and then one more null that ends it. Even
  // without variables it holds that last null, so it is never empty, which
  // BackgroundProcess::start counts on to tell it from no options.
  std::wstring block;
  for (const auto& [name, value] : vars) block += name + L"=" + value + L'\0';
  block += L'\0';
  return block;
}

// Reads on a thread of its own until ReadFile fails, as it does once the last write handle is
// closed, then closes the read end. The thread appends to the caller's string, which must stay in
// place until the thread is joined.
std::thread _drain(HANDLE pipe, std::string& sink) {
  return std::thread([pipe, &sink] {
    char buffer[65536];
    DWORD n = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) sink.append(buffer, n);
    ::CloseHandle(pipe);
  });
}

}  // namespace

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) {
  set(name, value);
}

ScopedEnv::~ScopedEnv() {
  // Backwards, so that a variable set twice gets its first value back: with "1" changed to "2" and
  // then "3", the saved values are "1" and "2", restored as "2" and then "1".
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) _put_env(it->first, it->second);
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  const wchar_t* old = ::_wgetenv(_wide(name).c_str());
  // Copied before _put_env runs, since the pointer from _wgetenv refers to the runtime's own
  // table, which that call changes.
  saved_.emplace_back(name, old ? std::optional<std::string>(_utf8(old)) : std::nullopt);
  _put_env(name, value);
}

TempDir::TempDir() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() / ("qalvo-test-" + std::to_string(random()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("no fresh temporary directory");
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

// Drops a CR only directly before an LF: "a\r\nb\r" becomes "a\nb\r", and "\r\r\n" keeps its first
// CR.
std::string _without_carriage_returns(const std::string& text) {
  std::string lines;
  lines.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lines += text[i];
  return lines;
}

}  // namespace

// The child writes into two pipes, each emptied by its own thread while this one waits for the
// process. Reading them in turn could lock up: a child blocked on a full error pipe would never
// finish the output being read.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  if (!::CreatePipe(&out_read, &out_write, &inheritable, 0) ||
      !::CreatePipe(&err_read, &err_write, &inheritable, 0))
    throw _last_error("CreatePipe");
  // Only the child's ends are inherited.
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  // With close_output the handles stay null and, further down, nothing is inherited, so both
  // readers come to an end as soon as the write ends here are closed.
  if (!options.close_output) {
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
  }
  std::wstring command_line = _wide(platform::detail::windows_command_line(
      platform::path_from_utf8(argv.at(0)), std::vector<std::string>(argv.begin() + 1, argv.end())));
  std::wstring environment = _environment_block(options);
  std::wstring working_dir = options.working_dir ? options.working_dir->native() : std::wstring();
  PROCESS_INFORMATION process{};
  BOOL started =
      ::CreateProcessW(platform::path_from_utf8(argv[0]).c_str(), command_line.data(), nullptr, nullptr,
                       !options.close_output, CREATE_UNICODE_ENVIRONMENT, environment.data(),
                       working_dir.empty() ? nullptr : working_dir.c_str(), &startup, &process);
  // Read before the CloseHandle calls, which may overwrite it. The write ends are closed whether
  // or not the start worked: while this process held one, its reader would never see the end.
  DWORD start_error = ::GetLastError();
  ::CloseHandle(out_write);
  ::CloseHandle(err_write);
  ProcessResult result;
  std::thread out_reader = _drain(out_read, result.out);
  std::thread err_reader = _drain(err_read, result.err);
  if (!started) {
    // Joined before the throw, because destroying a joinable std::thread calls std::terminate.
    out_reader.join();
    err_reader.join();
    throw std::system_error(static_cast<int>(start_error), std::system_category(),
                            "CreateProcessW " + argv[0]);
  }
  ::CloseHandle(process.hThread);
  bool ended = ::WaitForSingleObject(process.hProcess, static_cast<DWORD>(options.timeout_seconds * 1000)) ==
               WAIT_OBJECT_0;
  if (!ended) {
    ::TerminateProcess(process.hProcess, 1);
    ::WaitForSingleObject(process.hProcess, INFINITE);
  }
  // Joined before the strings are used. A descendant that inherited a write end keeps the join
  // waiting even after the child has gone; close_output avoids that.
  out_reader.join();
  err_reader.join();
  DWORD code = 0;
  // A program killed on time-out keeps -1. The unsigned code is cast, so 0xC0000005 comes out as
  // -1073741819.
  if (ended && ::GetExitCodeProcess(process.hProcess, &code)) result.exit_code = static_cast<int>(code);
  ::CloseHandle(process.hProcess);
  // A Windows program ends its console lines in CR LF, as it should; the
  // tests compare the lines themselves.
  result.out = _without_carriage_returns(result.out);
  result.err = _without_carriage_returns(result.err);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv) {
  start(argv, nullptr);
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  start(argv, &options);
}

namespace {

// Opens the file with an inheritable handle and shared for reading, so that out() and err() can
// read it while the program still writes.
HANDLE _output_file(const std::filesystem::path& path) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE file =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw _last_error("CreateFileW " + platform::path_to_utf8(path));
  return file;
}

}  // namespace

void BackgroundProcess::start(const std::vector<std::string>& argv, const ProcessOptions* options) {
  HANDLE out = _output_file(output_ / "stdout");
  HANDLE err = _output_file(output_ / "stderr");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out;
  startup.hStdError = err;
  std::wstring command_line = _wide(platform::detail::windows_command_line(
      platform::path_from_utf8(argv.at(0)), std::vector<std::string>(argv.begin() + 1, argv.end())));
  std::wstring environment = options ? _environment_block(*options) : std::wstring();
  std::wstring working_dir =
      options && options->working_dir ? options->working_dir->native() : std::wstring();
  PROCESS_INFORMATION process{};
  // CREATE_NEW_PROCESS_GROUP makes the child's id also the id of its group, which terminate()
  // needs in order to send Ctrl+Break to that group alone.
  BOOL started = ::CreateProcessW(platform::path_from_utf8(argv[0]).c_str(), command_line.data(), nullptr,
                                  nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP,
                                  environment.empty() ? nullptr : environment.data(),
                                  working_dir.empty() ? nullptr : working_dir.c_str(), &startup, &process);
  DWORD start_error = ::GetLastError();
  ::CloseHandle(out);
  ::CloseHandle(err);
  if (!started)
    throw std::system_error(static_cast<int>(start_error), std::system_category(),
                            "CreateProcessW " + argv[0]);
  ::CloseHandle(process.hThread);
  // The handle stays open, so that the id names this process until it is
  // waited for.
  process_ = process.hProcess;
  pid_ = static_cast<int>(process.dwProcessId);
}

BackgroundProcess::~BackgroundProcess() {
  // Runs before output_ is destroyed, so the program no longer holds its files open when the
  // directory is removed.
  kill();
}

std::string BackgroundProcess::out() const {
  return _without_carriage_returns(read_file(output_ / "stdout"));
}

std::string BackgroundProcess::err() const {
  return _without_carriage_returns(read_file(output_ / "stderr"));
}

int BackgroundProcess::terminate() {
  // Ctrl+Break to the program's own process group is Windows' polite stop
  // for a console program; one that does not end on it is ended at once.
  if (!process_) return -1;
  if (::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_))) {
    if (std::optional<int> code = wait_for_exit(10)) return *code;
  }
  kill();
  return -1;
}

// Also nullopt, at once, when an earlier wait or kill has released the process.
std::optional<int> BackgroundProcess::wait_for_exit(double timeout_seconds) {
  if (!process_) return std::nullopt;
  HANDLE process = static_cast<HANDLE>(process_);
  if (::WaitForSingleObject(process, static_cast<DWORD>(timeout_seconds * 1000)) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  const bool exited = ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  // Marks the process as waited for: a later kill(), the destructor's included, then does nothing
  // instead of using a closed handle.
  process_ = nullptr;
  pid_ = -1;
  return exited ? std::optional<int>(static_cast<int>(code)) : std::optional<int>(-1);
}

// TerminateProcess can return before the process is gone, hence the wait, limited to 30 seconds.
// The exit code is not kept.
void BackgroundProcess::kill() {
  if (!process_) return;
  HANDLE process = static_cast<HANDLE>(process_);
  ::TerminateProcess(process, 9);
  ::WaitForSingleObject(process, 30000);
  ::CloseHandle(process);
  process_ = nullptr;
  pid_ = -1;
}

unsigned short free_port() {
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) throw std::runtime_error("WSAStartup failed");
  SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) {
    ::WSACleanup();
    throw std::runtime_error("socket: error " + std::to_string(::WSAGetLastError()));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  const bool bound = ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  const int error = ::WSAGetLastError();
  ::closesocket(socket);
  ::WSACleanup();
  if (!bound) throw std::runtime_error("bind 127.0.0.1:0: error " + std::to_string(error));
  // The port is in network byte order: 50000 is stored as the bytes C3 50, which a little-endian
  // machine would read as 20675.
  return ntohs(address.sin_port);
}

bool running_under_wine() {
  // Wine's ntdll exports its version; Windows' own does not.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool process_running(unsigned long pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!process) return false;
  DWORD code = 0;
  // An ended process can still be opened while someone holds a handle to it, so opening it is not
  // enough; its exit code must also still be STILL_ACTIVE.
  bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  return running;
}

void kill_process(unsigned long pid) {
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!process) return;
  if (::TerminateProcess(process, 9)) ::WaitForSingleObject(process, 30000);
  ::CloseHandle(process);
}

std::filesystem::path built_program(const std::string& name) {
  // Test programs live in <build>/tests, the programs in <build>/bin; a
  // program run from bin finds its neighbours there.
  std::filesystem::path dir = platform::executable_path().parent_path();
  // From <build>/tests, "tally_sim" gives <build>/bin/tally_sim.exe; from a folder of another name
  // the program is expected beside the running one.
  if (dir.filename() == "tests") dir = dir.parent_path() / "bin";
  return dir / (name + ".exe");
}

}  // namespace testing_support
