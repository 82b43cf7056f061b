// What the simulator programs share: announcing the port to scripts and
// serving until SIGINT or SIGTERM.
#pragma once

#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace sim_main {

// Written beside the target and renamed, so a script polling for the file
// never reads half a number.
inline void write_port_file(const std::filesystem::path& path, unsigned short port) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << port << "\n";
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
  }
  std::filesystem::rename(tmp, path);
}

// Blocks the stop signals; create it before any thread starts, so every
// server thread inherits the mask and wait() receives them.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }
  void wait() const {
    int received = 0;
    sigwait(&signals_, &received);
  }

 private:
  sigset_t signals_;
};

}  // namespace sim_main
