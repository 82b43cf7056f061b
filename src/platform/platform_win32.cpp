// The OS layer on Windows, the product's home.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: these depend on it.
#include <dpapi.h>
#include <fcntl.h>
#include <io.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "platform/platform.h"

namespace platform {

namespace {

std::wstring _to_wide(std::string_view text) {
  if (text.empty()) return {};
  int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string _to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                   nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                        nullptr);
  return out;
}

std::string _error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer) {
    std::wstring_view message(buffer, length);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' '))
      message.remove_suffix(1);
    text = _to_utf8(message);
  }
  if (buffer) ::LocalFree(buffer);
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

bool _fail(std::string* error, DWORD code) {
  if (error) *error = _error_text(code);
  return false;
}

std::filesystem::path _non_empty_env(const wchar_t* name) {
  const wchar_t* value = ::_wgetenv(name);
  return value && *value ? std::filesystem::path(value) : std::filesystem::path();
}

bool _usable_handle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  // A stale value left by the parent is no stream either.
  ::SetLastError(NO_ERROR);
  return ::GetFileType(handle) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

bool _write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// Gives a stream that has no descriptor the descriptor `fd` directly, for
// when freopen() refuses such a stream (Wine's msvcrt.dll does). Only the
// msvcrt.dll stream is open to this; the Universal CRT's freopen() handles
// these streams itself.
bool _attach_descriptor([[maybe_unused]] FILE* stream, [[maybe_unused]] int fd) {
#if defined(__MINGW32__) && !defined(_UCRT)
  stream->_file = fd;
  stream->_flag = _IOWRT;
  stream->_ptr = stream->_base = nullptr;
  stream->_cnt = 0;
  return true;
#else
  return false;
#endif
}

// Points the C runtime descriptors 1 and 2, the streams stdout/stderr (and
// with them std::cout/std::cerr) and the process's standard handles at
// `handle`, which this takes over. Text mode turns "\n" into CR LF.
bool _point_stdio_at(HANDLE handle) {
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_TEXT);
  if (fd < 0) {
    ::CloseHandle(handle);
    return false;
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  bool ok = true;
  // Where descriptors 0-2 are free (a windowless process), the new one may
  // itself be 1 or 2; it must then stay open.
  bool keep_fd = false;
  auto point = [&](int target) {
    if (target == fd) {
      keep_fd = true;
    } else if (::_dup2(fd, target) != 0) {
      ok = false;
    }
  };
  struct Stream {
    FILE* file;
    int descriptor;
    DWORD std_handle;
  };
  for (const Stream& stream : {Stream{stdout, 1, STD_OUTPUT_HANDLE}, Stream{stderr, 2, STD_ERROR_HANDLE}}) {
    // In a windowless process the stream may have no descriptor at all; give
    // it one first, so that it has a descriptor to point at the file.
    if (::_fileno(stream.file) < 0 && !::_wfreopen(L"NUL", L"w", stream.file) &&
        !_attach_descriptor(stream.file, stream.descriptor))
      ok = false;
    int target = ::_fileno(stream.file);
    if (target >= 0) point(target);
    if (target != stream.descriptor) point(stream.descriptor);
    if (target >= 0) ::_setmode(target, _O_TEXT);
    ::SetStdHandle(stream.std_handle, reinterpret_cast<HANDLE>(::_get_osfhandle(stream.descriptor)));
    std::clearerr(stream.file);
  }
  if (!keep_fd) ::_close(fd);
  std::cout.clear();
  std::cerr.clear();
  std::clog.clear();
  set_output_line_buffered();
  return ok;
}

// One code point through LCMapStringEx; unchanged when the mapping is not
// exactly one code point.
char32_t _map_case(char32_t code_point, DWORD how) {
  wchar_t in[2];
  int in_length = 1;
  if (code_point >= 0x10000 && code_point <= 0x10FFFF) {
    in[0] = static_cast<wchar_t>(0xD800 + ((code_point - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((code_point - 0x10000) & 0x3FF));
    in_length = 2;
  } else if (code_point < 0xD800 || (code_point > 0xDFFF && code_point < 0x10000)) {
    in[0] = static_cast<wchar_t>(code_point);
  } else {
    return code_point;  // a lone surrogate or beyond Unicode
  }
  wchar_t out[4] = {};
  int length = ::LCMapStringEx(LOCALE_NAME_INVARIANT, how, in, in_length, out, 4, nullptr, nullptr, 0);
  if (length == 1 && (out[0] < 0xD800 || out[0] > 0xDFFF)) return out[0];
  if (length == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF)
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) +
           (static_cast<char32_t>(out[1]) - 0xDC00);
  return code_point;
}

std::optional<std::string> _dpapi_protect(const std::string& bytes, const std::string& description,
                                          std::string* error) {
  DATA_BLOB in{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
  DATA_BLOB out{0, nullptr};
  std::wstring wide_description = _to_wide(description);
  if (!::CryptProtectData(&in, wide_description.c_str(), nullptr, nullptr, nullptr, 0, &out)) {
    _fail(error, ::GetLastError());
    return std::nullopt;
  }
  std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return blob;
}

std::optional<std::string> _dpapi_unprotect(const std::string& blob, std::string* error) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
  DATA_BLOB out{0, nullptr};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
    _fail(error, ::GetLastError());
    return std::nullopt;
  }
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // The plaintext is the API key: leave no copy in freed memory.
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return bytes;
}

}  // namespace

// ---- paths and process identity -------------------------------------------

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(_to_wide(text));
}

std::optional<std::string> environment_variable(const char* name) {
  const wchar_t* value = ::_wgetenv(_to_wide(name).c_str());
  if (!value) return std::nullopt;
  return _to_utf8(value);
}

std::string path_to_utf8(const std::filesystem::path& path) {
  return _to_utf8(path.native());
}

std::filesystem::path appdata_base() {
  std::filesystem::path base = _non_empty_env(L"APPDATA");
  if (base.empty()) base = _non_empty_env(L"USERPROFILE");
  if (base.empty()) {
    wchar_t* profile = nullptr;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &profile)) && profile) base = profile;
    ::CoTaskMemFree(profile);
  }
  return base;
}

std::filesystem::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (buffer.size() <= 32768) {
    DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);  // cut short: try a larger buffer
  }
  return {};
}

unsigned long current_process_id() {
  return ::GetCurrentProcessId();
}

std::chrono::year_month_day local_date(std::chrono::system_clock::time_point instant) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
  std::tm local{};
  ::localtime_s(&local, &seconds);
  return std::chrono::year{local.tm_year + 1900} / static_cast<unsigned>(local.tm_mon + 1) /
         static_cast<unsigned>(local.tm_mday);
}

std::chrono::seconds local_utc_offset(std::chrono::system_clock::time_point instant) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
  std::tm local{};
  ::localtime_s(&local, &seconds);
  // The local calendar fields read back as if they were UTC.
  return std::chrono::seconds(static_cast<long long>(::_mkgmtime(&local) - seconds));
}

std::string user_interface_language() {
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  if (GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) == 0) return {};
  return language_of_locale_name(_to_utf8(name));
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(_to_utf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

void set_current_thread_name(std::string_view name) {
  // Looked up at run time: the call exists from Windows 10 1607 on only.
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description) set_description(::GetCurrentThread(), _to_wide(name).c_str());
}

void set_default_thread_stack_size(std::size_t) {}

// ---- text ---------------------------------------------------------------------

char32_t to_lower_code_point(char32_t code_point) {
  return _map_case(code_point, LCMAP_LOWERCASE);
}

char32_t to_upper_code_point(char32_t code_point) {
  return _map_case(code_point, LCMAP_UPPERCASE);
}

// ---- network ------------------------------------------------------------------

bool tls_trusts_system_store() {
  return true;
}

bool listener_reuses_address() {
  return false;
}

// ---- console streams and the log --------------------------------------------

bool has_console_streams() {
  return _usable_handle(::GetStdHandle(STD_OUTPUT_HANDLE)) &&
         _usable_handle(::GetStdHandle(STD_ERROR_HANDLE));
}

// FILE_APPEND_DATA alone makes every write land at the end of the file, also
// while another process of the program appends to the same log. Others may
// read and write it, but not move or delete it while it is open.
bool redirect_output_to_file(const std::filesystem::path& log) {
  HANDLE handle =
      ::CreateFileW(log.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  return _point_stdio_at(handle);
}

void redirect_output_to_null() {
  HANDLE handle = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  _point_stdio_at(handle);
}

// The C runtime's _IOLBF means full buffering; unbuffered is the closest to
// line buffering it offers (printf still writes each call in one piece).
void set_output_line_buffered() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

const char* line_ending() {
  return "\r\n";
}

// ---- files ------------------------------------------------------------------

std::optional<FileLock> FileLock::try_lock(const std::filesystem::path& path, Outcome* outcome,
                                           std::string* error) {
  auto report = [&](Outcome result, DWORD code) {
    if (outcome) *outcome = result;
    if (error) *error = code ? _error_text(code) : std::string();
  };
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // Another program has the file open without sharing it: an agent never
    // does that, a backup tool or a scanner may. The caller finds out which.
    DWORD code = ::GetLastError();
    if (code == ERROR_SHARING_VIOLATION) {
      report(Outcome::in_use, 0);
      return std::nullopt;
    }
    bool busy = code == ERROR_LOCK_VIOLATION;
    report(busy ? Outcome::busy : Outcome::failed, busy ? 0 : code);
    return std::nullopt;
  }
  OVERLAPPED at_start{};  // offset 0
  if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at_start)) {
    DWORD code = ::GetLastError();
    ::CloseHandle(handle);
    bool busy = code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING;
    report(busy ? Outcome::busy : Outcome::failed, busy ? 0 : code);
    return std::nullopt;
  }
  report(Outcome::acquired, 0);
  return FileLock(reinterpret_cast<std::intptr_t>(handle));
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
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));  // closing releases the lock
  handle_ = -1;
}

bool FileLock::locks_file_at(const std::filesystem::path& path) const {
  BY_HANDLE_FILE_INFORMATION held{};
  if (handle_ == -1 || !::GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle_), &held)) return false;
  // Opened for its attributes only, sharing everything, so the look never
  // disturbs the holder nor another program.
  HANDLE named_handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named_handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION named{};
  const bool read = ::GetFileInformationByHandle(named_handle, &named);
  ::CloseHandle(named_handle);
  return read && held.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
         held.nFileIndexHigh == named.nFileIndexHigh && held.nFileIndexLow == named.nFileIndexLow;
}

bool FileLock::replace_content(std::string_view content, std::string* error) {
  if (handle_ == -1) return _fail(error, ERROR_INVALID_HANDLE);
  HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle) ||
      !_write_all(handle, content))
    return _fail(error, ::GetLastError());
  return true;
}

bool atomic_replace(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return _fail(error, ::GetLastError());
  return true;
}

bool write_owner_only_file(const std::filesystem::path& path, std::string_view bytes, std::string* error) {
  HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return _fail(error, ::GetLastError());
  bool ok = _write_all(handle, bytes) && ::FlushFileBuffers(handle);
  DWORD code = ::GetLastError();
  ::CloseHandle(handle);
  return ok ? true : _fail(error, code);
}

// ---- processes and the browser ------------------------------------------------

bool start_detached_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                            std::string* error) {
  std::wstring command_line = _to_wide(detail::windows_command_line(program, args));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // Explicitly no standard handles: without this flag the child would get
  // the parent's handle values, which mean nothing in it, since nothing is
  // inherited. The child then sees no console streams and logs to its file.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = nullptr;
  startup.hStdError = nullptr;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process))
    return _fail(error, ::GetLastError());
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return true;
}

bool open_url(const std::string& url, std::string* error) {
  if (!detail::is_browser_url(url)) {
    if (error) *error = "not an http or https URL";
    return false;
  }
  // The shell may hand the request to COM components.
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  HINSTANCE result =
      ::ShellExecuteW(nullptr, L"open", _to_wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  DWORD code = ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  // Values above 32 mean success; below are error codes.
  if (reinterpret_cast<INT_PTR>(result) > 32) return true;
  return _fail(error, code ? code : static_cast<DWORD>(reinterpret_cast<INT_PTR>(result)));
}

// ---- key protection -----------------------------------------------------------

const DataProtection* detail::system_data_protection() {
  static const DataProtection dpapi{_dpapi_protect, _dpapi_unprotect};
  return &dpapi;
}

}  // namespace platform
