// What the simulators share for recording requests: each keeps every
// request it was sent, as a support::ServerRequest with fields of its own
// added, so that tests can look at what a client sent.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

namespace sim_common {

// Safe to use from every connection's thread at once.
template <class Recorded>
class RequestLog {
 public:
  void add(Recorded request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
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
    requests_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Recorded> requests_;
};

}  // namespace sim_common
