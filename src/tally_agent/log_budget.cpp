#include "tally_agent/log_budget.h"

#include <algorithm>

namespace tally_agent {

LogBudget::LogBudget(double per_second, double burst) : per_second_(per_second), burst_(burst), tokens_(burst) {}

bool LogBudget::take(double now, std::size_t& dropped) {
  std::lock_guard lock(mutex_);
  if (started_ && now > last_) tokens_ = std::min(burst_, tokens_ + (now - last_) * per_second_);
  if (!started_ || now > last_) last_ = now;
  started_ = true;
  if (tokens_ < 1) {
    ++dropped_;
    return false;
  }
  tokens_ -= 1;
  dropped = dropped_;
  dropped_ = 0;
  return true;
}

}  // namespace tally_agent
