// A peer that never finishes its reply: for tests of the bounds on outside
// requests.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <thread>

namespace testing_support {

// Listens on 127.0.0.1 (a free port). Every request is answered with `head`
// (the status line and headers, blank line included) and then a body one
// byte every `every`, for as long as the peer exists.
class TricklingPeer {
 public:
  TricklingPeer(std::string head, std::chrono::milliseconds every);
  ~TricklingPeer();
  TricklingPeer(const TricklingPeer&) = delete;
  TricklingPeer& operator=(const TricklingPeer&) = delete;

  std::string url() const;
  // Connections taken so far.
  int connections() const { return connections_; }

 private:
  struct Impl;
  void serve(void* socket);

  std::string head_;
  std::chrono::milliseconds every_;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> connections_ = 0;
  std::list<std::thread> served_;
  std::thread acceptor_thread_;
};

}  // namespace testing_support
