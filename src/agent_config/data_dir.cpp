#include "agent_config/data_dir.h"

#include "platform/platform.h"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <system_error>

namespace agent_config {

namespace fs = std::filesystem;

namespace {

// Copies the template through a temporary file of this process, so a copy
// cut short never becomes the customer's file and two processes starting
// together never write into the same temporary file.
bool _copy_template(const fs::path& from, const fs::path& to) {
  fs::path tmp = to;
  tmp += "." + std::to_string(platform::current_process_id()) + ".tmp";
  std::error_code ec;
  if (fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec) && platform::atomic_replace(tmp, to))
    return true;
  fs::remove(tmp, ec);
  return false;
}

// The log the process's output goes to, set once by ensure_stdio.
std::mutex& _log_lock() {
  static std::mutex lock;
  return lock;
}
fs::path& _output_log() {
  static fs::path log;
  return log;
}

}  // namespace

const RunLayout& run_layout() {
  static const RunLayout layout = detail::built_layout(platform::executable_path().parent_path());
  return layout;
}

fs::path data_dir() {
  return detail::data_dir_for(run_layout());
}

fs::path resource(std::string_view name) {
  return detail::resource_for(run_layout(), name);
}

std::optional<fs::path> ensure_stdio() {
  if (platform::has_console_streams()) return std::nullopt;
  std::optional<fs::path> log = detail::ensure_stdio_in(data_dir());
  std::lock_guard lock(_log_lock());
  _output_log() = log.value_or(fs::path());
  return log;
}

void rotate_log_when_due() {
  fs::path log;
  {
    std::lock_guard lock(_log_lock());
    log = _output_log();
  }
  detail::rotate_log_when_due(log);
}

fs::path log_path() {
  return data_dir() / "agent.log";
}

namespace detail {

RunLayout packaged_layout(const fs::path& exe_dir) {
  if (exe_dir.empty()) return {true, {}, {}};
  std::error_code ec;
  fs::path absolute = fs::absolute(exe_dir, ec);
  fs::path program_dir = ec ? exe_dir : absolute;
  return {true, program_dir, program_dir / "resources"};
}

fs::path data_dir_for(const RunLayout& layout) {
  if (!layout.packaged) return layout.program_dir;
  fs::path dir = platform::appdata_base() / "Qalvo" / "TallyAgent";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Nothing can be logged yet when this fails (the log lives here), so the
  // error stream is the only place left to say why the run goes wrong.
  if (ec)
    std::cerr << "cannot create the data folder " << platform::path_to_utf8(dir) << ": " << ec.message()
              << std::endl;
  return dir;
}

fs::path resource_for(const RunLayout& layout, std::string_view name) {
  const fs::path file = platform::path_from_utf8(name);
  if (!layout.packaged) return layout.program_dir / file;
  const fs::path copy = data_dir_for(layout) / file;
  std::error_code ec;
  if (fs::is_regular_file(copy, ec)) return copy;
  // Without the executable's folder there is no template to fall back on;
  // the missing copy's path makes the caller's read fail.
  if (layout.resources_dir.empty()) return copy;
  const fs::path template_path = layout.resources_dir / file;
  if (fs::is_regular_file(template_path, ec) && _copy_template(template_path, copy)) return copy;
  return template_path;
}

bool rotate_log(const fs::path& log) {
  std::error_code ec;
  if (!fs::is_regular_file(log, ec)) return true;
  std::uintmax_t size = fs::file_size(log, ec);
  if (ec || size <= LOG_MAX_BYTES) return !ec;
  auto generation = [&log](int n) {
    fs::path older = log;
    older += "." + std::to_string(n);
    return older;
  };
  // The oldest goes and each older generation moves one place down; one
  // that cannot (held by a reader on Windows) leaves the log as it is.
  fs::remove(generation(LOG_GENERATIONS - 1), ec);
  if (ec) return false;
  for (int n = LOG_GENERATIONS - 2; n >= 1; --n) {
    if (fs::exists(generation(n), ec) && !platform::atomic_replace(generation(n), generation(n + 1))) return false;
  }
  return platform::atomic_replace(log, generation(1));
}

void rotate_log_when_due(const fs::path& log) {
  if (log.empty()) return;
  std::error_code ec;
  if (fs::file_size(log, ec) <= LOG_MAX_BYTES || ec) return;
  std::lock_guard lock(_log_lock());
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // Another thread may have rotated it meanwhile; a rotation that fails (a
  // reader holding the file on Windows) is tried again after the next line.
  if (rotate_log(log) && !fs::exists(log, ec)) platform::redirect_output_to_file(log);
}

std::optional<fs::path> ensure_stdio_in(const fs::path& dir) {
  const fs::path log = dir / "agent.log";
  // On Windows another process may hold the oversized log open, so the
  // rotation fails; appending to it beats discarding this run's messages.
  rotate_log(log);
  if (platform::redirect_output_to_file(log)) return log;
  platform::redirect_output_to_null();
  return std::nullopt;
}

}  // namespace detail

}  // namespace agent_config
