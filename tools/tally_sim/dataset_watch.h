// Follows a dataset file while tally_sim runs, so a test in another process
// can change what the gateway answers by rewriting the file.
#pragma once

#include "tally_sim/tally_sim.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>

namespace tally_sim {

class DatasetWatch {
 public:
  // Reads and checks the file now; throws std::runtime_error naming the file
  // and the reason when it cannot be read, is not JSON or has the wrong shape.
  explicit DatasetWatch(std::filesystem::path path);
  ~DatasetWatch();

  // The dataset the constructor read (moved out).
  ordered_json take_dataset();

  // From a background thread, looks at the file every `interval` and hands
  // each changed version to sim.set_dataset. A version that cannot be used
  // leaves the served dataset as it is. Either outcome is one line on `log`.
  void start(TallySim& sim, std::ostream& log,
             std::chrono::milliseconds interval = std::chrono::milliseconds(150));
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tally_sim
