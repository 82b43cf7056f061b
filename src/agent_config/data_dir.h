// Where the program's files live: the data directory (everything written at
// run time), the customer's editable copies of parties.json and items.json,
// and agent.log, which takes the output of a process without console streams.
//
// Which kind of run an executable makes is fixed when it is linked: the
// shipped programs link packaged_run.cpp and always make a *packaged* run,
// with their templates in resources/ beside the executable and their data in
// the per-user folder; test programs and tools link development_run.cpp and
// make a *development* run, whose program, data and resource directory is the
// source checkout. Only the latter knows the checkout's path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace agent_config {

// A log larger than this is moved to agent.log.1 when a process starts, and
// while it runs (rotate_log_when_due); the older ones move on to
// agent.log.2 and so on, LOG_GENERATIONS files in all.
inline constexpr std::uintmax_t LOG_MAX_BYTES = 2097152;
inline constexpr int LOG_GENERATIONS = 5;

struct RunLayout {
  bool packaged = false;
  // The executable's directory (absolute) when packaged, else the checkout.
  std::filesystem::path program_dir;
  // <program dir>/resources, the read-only templates; empty in a development
  // run and when the executable's directory is unknown.
  std::filesystem::path resources_dir;
};

// The layout of this process, decided once from the kind of run the
// executable was built for and the running executable's directory.
const RunLayout& run_layout();

// Packaged: %APPDATA%\Qalvo\TallyAgent (home directory when APPDATA is unset
// or empty), created with its parents at every call. Development: the
// checkout. A folder that cannot be created is reported on the error stream;
// the path is returned all the same and the later reads and writes in it
// fail and take their own fallbacks.
std::filesystem::path data_dir();

// The path from which the data file `name` is read and to which it is
// written. Packaged: the copy in the data directory, made from the template
// the first time; the template's own path when there is no copy and none
// can be made (the copy's path when the template's folder is unknown, so the
// caller's read fails). Development: the checkout's file; nothing is copied.
std::filesystem::path resource(std::string_view name);

// When the process lacks standard output or standard error, sends both to
// agent.log in the data directory (rotated first when oversized) and gives
// its path; when the log cannot be opened the output is discarded. nullopt
// when nothing was redirected. Call once, before anything is written.
std::optional<std::filesystem::path> ensure_stdio();

// When ensure_stdio sent the output to agent.log and it has grown past
// LOG_MAX_BYTES: rotates it as at start and sends the output on into a fresh
// agent.log. Called after output that outside requests can cause (the
// request log), so that they cannot fill the disk. Safe from several threads.
void rotate_log_when_due();

// data_dir() / "agent.log", whether or not the output went there.
std::filesystem::path log_path();

namespace detail {
// The layout of this executable's kind of run for an executable in
// `exe_dir` (empty: unknown). Defined by packaged_run.cpp or by
// development_run.cpp, whichever the executable links.
RunLayout built_layout(const std::filesystem::path& exe_dir);
// The packaged layout of an executable in `exe_dir`: that directory made
// absolute and its resources/ folder; both empty when `exe_dir` is.
RunLayout packaged_layout(const std::filesystem::path& exe_dir);
std::filesystem::path data_dir_for(const RunLayout& layout);
std::filesystem::path resource_for(const RunLayout& layout, std::string_view name);
// Moves an oversized `log` to `log`.1, replacing an older one. False when
// the rotation was due and failed; the log is then left as it was.
bool rotate_log(const std::filesystem::path& log);
// Steps of ensure_stdio after the console check: rotate and redirect the
// whole process's output to dir/agent.log, or to nowhere when it cannot be
// opened. A failed rotation still appends to the oversized log rather than
// losing the run's messages.
std::optional<std::filesystem::path> ensure_stdio_in(const std::filesystem::path& dir);
// rotate_log_when_due for the output going to `log` (empty: not to a log).
void rotate_log_when_due(const std::filesystem::path& log);
}  // namespace detail

}  // namespace agent_config
