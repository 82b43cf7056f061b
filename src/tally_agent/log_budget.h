// How many request lines the log takes: a flood of requests must not push
// the start-up notes and the send records out of the rotated files.
#pragma once

#include <cstddef>
#include <mutex>

namespace tally_agent {

class LogBudget {
 public:
  // At most `burst` lines at once, then `per_second` on average.
  LogBudget(double per_second, double burst);

  // Whether a line may be written at `now` (seconds). When it may, `dropped`
  // is the number of lines refused since the last one written.
  bool take(double now, std::size_t& dropped);

 private:
  std::mutex mutex_;
  const double per_second_;
  const double burst_;
  double tokens_;
  double last_ = 0;
  bool started_ = false;
  std::size_t dropped_ = 0;
};

}  // namespace tally_agent
