// What the simulators share for recording requests: each keeps every
// request it was sent, as a support::ServerRequest with fields of its own
// added, so that tests can look at what a client sent.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace sim_common {

// Safe to use from every connection's thread at once.
template <class Recorded>
class RequestLog {
 public:
  // Returns the request's place, for update.
  std::size_t add(Recorded request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    return generation_ + requests_.size() - 1;
  }

  // Changes a request added earlier, unless the log was cleared since.
  template <class Change>
  void update(std::size_t place, Change change) {
    std::lock_guard lock(mutex_);
    if (place >= generation_ && place - generation_ < requests_.size())
      change(requests_[place - generation_]);
  }

  // In arrival order.
  std::vector<Recorded> all() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  template <class Predicate>
  std::vector<Recorded> matching(Predicate predicate) const {
    std::lock_guard lock(mutex_);
    std::vector<Recorded> out;
    for (const auto& request : requests_) {
      if (predicate(request)) out.push_back(request);
    }
    return out;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    generation_ += requests_.size();
    requests_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Recorded> requests_;
  std::size_t generation_ = 0;  // places handed out before the last clear
};

}  // namespace sim_common
