// What the simulator programs share: announcing the port to scripts and
// serving until SIGINT or SIGTERM (on Windows: Ctrl+C, Ctrl+Break or the
// console closing).
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <csignal>
#endif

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

#ifdef _WIN32
// Windows has no SIGTERM: the console's control events ask a program to
// stop, and they arrive on a thread of their own.
class StopSignals {
 public:
  StopSignals() {
    stop_event() = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(&StopSignals::on_control, TRUE);
  }
  void wait() const { ::WaitForSingleObject(stop_event(), INFINITE); }

 private:
  static HANDLE& stop_event() {
    static HANDLE event = nullptr;
    return event;
  }
  static BOOL WINAPI on_control(DWORD) {
    ::SetEvent(stop_event());
    return TRUE;
  }
};
#else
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
#endif

}  // namespace sim_main
