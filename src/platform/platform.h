// The operating-system layer: every call that differs between Windows (where
// the product runs) and POSIX (where we build and test) lives behind these
// functions, so the code above never needs to know which one it runs on.
// platform_posix.cpp and platform_win32.cpp implement it; platform_common.cpp
// holds what both share.
//
// Error texts (the `error` out-parameters, which may be null) are the
// operating system's own description of the failure, without the path; the
// caller adds context.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// ---- paths and process identity -------------------------------------------

// Paths from and to UTF-8 text. On Windows a std::filesystem::path built from
// a narrow string would go through the ANSI code page and mangle non-ASCII
// user names; these never do.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// An environment variable's value as UTF-8 text; nullopt when it is not set.
// On Windows getenv would hand it over in the ANSI code page, turning an
// Arabic company name into question marks.
std::optional<std::string> environment_variable(const char* name);

// The per-user application-data folder: APPDATA when it is set and not empty,
// otherwise the user's home directory (POSIX: HOME, else the password
// database; Windows: USERPROFILE, else the profile folder). Empty when none
// of these is known.
std::filesystem::path appdata_base();

// The running executable, absolute; empty when it cannot be found out.
std::filesystem::path executable_path();

unsigned long current_process_id();

// The calendar date of an instant on this machine's clock, in its local time
// zone (POSIX: TZ, else /etc/localtime; Windows: the system's time zone).
std::chrono::year_month_day local_date(std::chrono::system_clock::time_point instant);

// How far this machine's local time zone is ahead of UTC at an instant
// (Muscat: +4 hours), daylight saving included.
std::chrono::seconds local_utc_offset(std::chrono::system_clock::time_point instant);
// The program's command-line arguments as UTF-8, the program itself first.
// Windows: split from the wide command line (the C runtime's narrow argv is
// in the ANSI code page and loses other characters); POSIX: argv as given.
std::vector<std::string> program_arguments(int argc, char** argv);

// Names the calling thread for debuggers and process lists. Best effort:
// POSIX keeps the first 15 bytes; Windows needs Windows 10 1607 or later.
void set_current_thread_name(std::string_view name);

// Sets the stack size of threads started from now on (std::thread gives no
// say). POSIX: the C library keeps freed stacks for reuse only up to 40 MB,
// so the default 8 MB stacks of a thread per connection would be mapped and
// unmapped for every request. Windows: threads already take the program's
// 1 MB reservation, committed only as used; nothing to do.
void set_default_thread_stack_size(std::size_t bytes);

// The language of the user's interface as an ISO 639 code in lower case
// ("ar", "en"); empty when the system does not say. POSIX: LC_ALL, else
// LC_MESSAGES, else LANG ("ar_OM.UTF-8" gives "ar"); Windows: the user's
// default locale (GetUserDefaultLocaleName).
std::string user_interface_language();

// The language part of a locale name, lower case: "ar_OM.UTF-8" and "ar-OM"
// give "ar"; "C", "POSIX" and anything not starting with two or three
// letters give "".
std::string language_of_locale_name(std::string_view name);

// ---- text ---------------------------------------------------------------------

// Unicode simple case mapping of one code point, from the system's tables
// (POSIX: the C library's UTF-8 locale, opened once, whatever the process
// locale; Windows: LCMapStringEx with the invariant locale). One code point
// always maps to one: no "ß" -> "SS". A code point without a mapping, or any
// when the system has no tables, comes back unchanged.
char32_t to_lower_code_point(char32_t code_point);
char32_t to_upper_code_point(char32_t code_point);

// ---- network ------------------------------------------------------------------

// Whether a listening TCP socket sets SO_REUSEADDR before it binds. POSIX:
// yes, so that a restarted server takes its port back from connections
// still in TIME_WAIT. Windows: no; there the option would let a second
// server bind the same port, and TIME_WAIT does not block a new bind anyway.
bool listener_reuses_address();

// Whether HTTPS peers are checked against the operating system's own
// certificate store. Windows: yes, so that the program trusts what the
// clerk's Windows trusts (a company's own root installed by policy
// included), with whichever TLS back end libcurl was built; without it a
// libcurl built with OpenSSL would look for a CA bundle file that Windows
// does not have. POSIX: no; libcurl's default, the distribution's bundle.
bool tls_trusts_system_store();

// ---- console streams and the log --------------------------------------------

// True when the process has both a usable standard output and a usable
// standard error (POSIX: descriptors 1 and 2 open for writing; Windows: both
// standard handles set and valid, which a windowless process lacks).
bool has_console_streams();

// Sends standard output and standard error of the whole process (descriptors
// 1 and 2, the C streams stdout/stderr and with them std::cout/std::cerr) to
// `log`, opened for appending and created when missing, both interleaved in
// the order written, for the rest of the run. On failure nothing is changed
// and the result is false.
//
// Line endings: write "\n". On Windows the streams are put in the C
// runtime's text mode, which turns every "\n" into CR LF on its way to the
// file; writing line_ending() into them would give CR CR LF.
// Buffering is that of set_output_line_buffered().
bool redirect_output_to_file(const std::filesystem::path& log);

// Sends standard output and standard error to a sink that discards
// everything (/dev/null, NUL). Also keeps the descriptors 1 and 2 taken, so a
// file opened later can never end up receiving console output.
void redirect_output_to_null();

// Makes every complete line written to stdout/stderr (and std::cout/cerr)
// reach its destination at once. POSIX: line buffering. Windows: the C
// runtime treats line buffering as full buffering, so the streams are made
// unbuffered there; each printf/fwrite call is then written whole, which keeps
// lines written in one call together.
void set_output_line_buffered();

// "\r\n" on Windows, "\n" elsewhere: for text that the program writes into
// files opened in binary mode. Not for the console streams (see above).
const char* line_ending();

// ---- files ------------------------------------------------------------------

// An exclusive lock on a file, held until the object is destroyed (or the
// process ends in any way; the system then releases it). POSIX: flock() of
// the whole file, which belongs to the open file description, so a second
// try_lock in the same process is refused as well as one from another
// process. Windows: LockFileEx of the first byte, the file opened with read,
// write and delete sharing; a file that another program keeps open without
// sharing (a backup tool, a scanner, an agent of old) is `in_use`: whether
// that program is an agent is for the caller to find out.
class FileLock {
 public:
  enum class Outcome {
    acquired,  // the lock is ours
    busy,      // another holder has it
    in_use,    // Windows: another program keeps the file open without sharing it
    failed,    // the file could not be opened or locked at all (see error)
  };

  // Opens `path` for reading and writing (created when missing, never
  // truncated) and locks it without waiting.
  static std::optional<FileLock> try_lock(const std::filesystem::path& path, Outcome* outcome = nullptr,
                                          std::string* error = nullptr);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Replaces the locked file's content (truncates, then writes from byte 0),
  // keeping the lock.
  bool replace_content(std::string_view content, std::string* error = nullptr);

  // Whether the locked file is still the one at `path`: a lock file deleted
  // or replaced under its holder lets another process lock a new one.
  bool locks_file_at(const std::filesystem::path& path) const;

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  void close() noexcept;

  std::intptr_t handle_ = -1;  // POSIX descriptor or Windows HANDLE; -1 when none
};

// Renames `from` over `to` in one step, replacing an existing `to`
// (Windows: MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
bool atomic_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                    std::string* error = nullptr);

// Creates or truncates `path`, readable and writable by the owner only (POSIX
// mode 0600, also applied to an existing file; on Windows the per-user
// profile folder protects it), writes `bytes` and flushes them to disk. For
// files that may hold the API key, and their ".tmp" siblings.
bool write_owner_only_file(const std::filesystem::path& path, std::string_view bytes,
                           std::string* error = nullptr);

// ---- processes and the browser ------------------------------------------------

// Starts `program` with `args` (not including the program itself) detached:
// no console window, no inherited handles or descriptors, standard streams
// not connected. Returns once the program has been started, without waiting
// for it. Windows: CreateProcessW with DETACHED_PROCESS | CREATE_NO_WINDOW
// and a command line quoted so that the program sees exactly `args`. POSIX:
// a double fork, so the program is adopted by init and never left a zombie
// of ours; it runs in a session of its own with stdin/stdout/stderr on
// /dev/null.
bool start_detached_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                            std::string* error = nullptr);

// The own executable (executable_path()) started as above.
bool start_detached(const std::vector<std::string>& args, std::string* error = nullptr);

// Opens an http:// or https:// URL in the default browser (Windows:
// ShellExecuteW "open"; POSIX: xdg-open from PATH, the URL its single
// argument, never through a shell). Any other URL, or one with characters
// that a URL may not hold, is refused before anything is run.
bool open_url(const std::string& url, std::string* error = nullptr);

// ---- key protection (Windows Data Protection API, user scope) ------------------

// The two operations of the facility. `protect` takes the bytes to protect
// and the description stored in the blob; `unprotect` gives back the bytes.
// Both return nullopt on failure with the reason in `error` (may be null).
struct DataProtection {
  std::function<std::optional<std::string>(const std::string& bytes, const std::string& description,
                                           std::string* error)>
      protect;
  std::function<std::optional<std::string>(const std::string& blob, std::string* error)> unprotect;
};

// The facility of this process; nullptr when there is none (every non-Windows
// build). Safe to call from any thread.
const DataProtection* data_protection();

// For tests only: replaces what data_protection() returns while the object
// lives, restoring the previous one afterwards. Scopes nest.
class ScopedDataProtection {
 public:
  explicit ScopedDataProtection(DataProtection replacement);  // a test double
  explicit ScopedDataProtection(std::nullptr_t);              // "facility missing"
  ~ScopedDataProtection();
  ScopedDataProtection(const ScopedDataProtection&) = delete;
  ScopedDataProtection& operator=(const ScopedDataProtection&) = delete;

 private:
  DataProtection installed_;
  const DataProtection* previous_;
};

// ---- details shared by both implementations, visible for tests ----------------
namespace detail {

// Quotes one argument so that the Microsoft C runtime's command-line parser
// (and CommandLineToArgvW) gives it back unchanged.
std::string quote_windows_argument(std::string_view arg);

// The whole command line: the program path in quotes, then each argument.
std::string windows_command_line(const std::filesystem::path& program, const std::vector<std::string>& args);

// True for http:// and https:// URLs (scheme in any case) with a host part
// and only characters that RFC 3986 allows in a URL.
bool is_browser_url(std::string_view url);

// The built-in facility of this build (nullptr on POSIX).
const DataProtection* system_data_protection();

}  // namespace detail

}  // namespace platform
