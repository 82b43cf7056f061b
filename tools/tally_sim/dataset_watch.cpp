// Polling rather than inotify: it sees an in-place rewrite and a rename over
// the file alike, and a poll every 150 ms costs nothing next to a request.
#include "tally_sim/dataset_watch.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace tally_sim {

namespace {

// What tells one version of the file from the next without reading it.
struct _Version {
  bool exists = false;
  std::filesystem::file_time_type modified;
  std::uintmax_t size = 0;
  bool operator==(const _Version&) const = default;
};

_Version _version_of(const std::filesystem::path& path) {
  std::error_code error;
  const auto modified = std::filesystem::last_write_time(path, error);
  if (error) return {};
  const auto size = std::filesystem::file_size(path, error);
  if (error) return {};
  return {true, modified, size};
}

// File times are coarse (a clock tick, not the nanosecond they show), so a
// version written this recently may still change without changing them.
bool _may_still_change(const _Version& version) {
  return version.exists &&
         std::filesystem::file_time_type::clock::now() - version.modified < std::chrono::seconds(1);
}

std::optional<std::string> _read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Empty when `text` is a good dataset (then in `dataset`), else why not.
std::string _parse(const std::optional<std::string>& text, ordered_json& dataset) {
  if (!text) return "cannot be read";
  try {
    dataset = ordered_json::parse(*text);
  } catch (const ordered_json::parse_error& e) {
    return std::string("not JSON: ") + e.what();
  }
  try {
    validate_dataset(dataset);
  } catch (const std::invalid_argument& e) {
    return std::string("wrong shape: ") + e.what();
  }
  return "";
}

}  // namespace

struct DatasetWatch::Impl {
  std::filesystem::path path;
  ordered_json initial;

  _Version seen;                      // at the last look
  std::optional<_Version> handled;    // read and acted on
  std::optional<std::string> served;  // text of the version last acted on (nullopt: unreadable)

  std::mutex mutex;
  std::condition_variable_any wake;
  std::jthread thread;

  void check(TallySim& sim, std::ostream& log) {
    const _Version now = _version_of(path);
    // Act only on a version that held still since the last look, so a
    // rewrite in progress is not read half-written.
    if (now != seen) {
      seen = now;
      return;
    }
    if (handled == now) return;
    handled = _may_still_change(now) ? std::nullopt : std::optional(now);
    std::optional<std::string> text = _read(path);
    if (text == served) return;
    served = std::move(text);

    ordered_json dataset;
    const std::string reason = _parse(served, dataset);
    std::string line;
    if (reason.empty()) {
      sim.set_dataset(std::move(dataset));
      line = "tally_sim: reloaded " + path.string() + "\n";
    } else {
      line = "tally_sim: cannot reload " + path.string() + " (" + reason +
             "); still serving the previous dataset";
      std::replace(line.begin(), line.end(), '\n', ' ');
      line += "\n";
    }
    // One write, so the line is not torn by another thread's output.
    log << line << std::flush;
  }
};

DatasetWatch::DatasetWatch(std::filesystem::path path) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(path);
  // The version is taken before the text, so a change in between is seen.
  impl_->seen = _version_of(impl_->path);
  if (!_may_still_change(impl_->seen)) impl_->handled = impl_->seen;
  impl_->served = _read(impl_->path);
  const std::string reason = _parse(impl_->served, impl_->initial);
  if (!reason.empty()) throw std::runtime_error("dataset " + impl_->path.string() + ": " + reason);
}

DatasetWatch::~DatasetWatch() {
  stop();
}

ordered_json DatasetWatch::take_dataset() {
  return std::move(impl_->initial);
}

void DatasetWatch::start(TallySim& sim, std::ostream& log, std::chrono::milliseconds interval) {
  stop();
  impl_->thread = std::jthread([impl = impl_.get(), &sim, &log, interval](std::stop_token stop) {
    std::unique_lock lock(impl->mutex);
    while (!impl->wake.wait_for(lock, stop, interval, [&] { return stop.stop_requested(); })) {
      impl->check(sim, log);
    }
  });
}

void DatasetWatch::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->thread.request_stop();
  impl_->thread.join();
}

}  // namespace tally_sim
