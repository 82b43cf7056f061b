// A small program that platform_test starts to observe the OS layer from
// inside another process (console streams, redirection, locks, detached
// starts). It uses only the layer itself and the standard library.
//
//   console                       exit 0 when has_console_streams(), else 3
//   redirect <log> [before]       redirect to <log> (exit 4 and say so on stdout
//                                 when that fails), then write five lines
//   null                          redirect_output_to_null(), then write
//   lock <path>                   exit 0 acquired, 1 busy, 2 failed
//   hold <report> <release> ...   write "<pid>\n" and each argument on a line
//                                 to <report> (atomically), then wait until
//                                 <release> exists
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

void write_lines() {
  // Three writers on two streams; the order must survive in the file.
  std::printf("one\n");
  std::cout << "two\n";
  std::cerr << "three\n";
  std::printf("four %d\n", 4);
  std::fputs("five\n", stderr);
}

int hold(int argc, char** argv) {
  std::filesystem::path report = argv[2], release = argv[3];
  std::string content = std::to_string(platform::current_process_id()) + "\n";
  for (int i = 4; i < argc; ++i) content += std::string(argv[i]) + "\n";
  std::filesystem::path tmp = report;
  tmp += ".tmp";
  if (!platform::write_owner_only_file(tmp, content) || !platform::atomic_replace(tmp, report)) return 5;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(release) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "console") return platform::has_console_streams() ? 0 : 3;
  if (mode == "redirect" && argc >= 3) {
    if (argc >= 4) {
      std::cout << "before\n";
      std::cerr << "before err\n";
    }
    if (!platform::redirect_output_to_file(argv[2])) {
      std::printf("unchanged\n");
      return 4;
    }
    write_lines();
    return 0;
  }
  if (mode == "null") {
    platform::redirect_output_to_null();
    write_lines();
    return 0;
  }
  if (mode == "lock" && argc >= 3) {
    platform::FileLock::Outcome outcome{};
    auto lock = platform::FileLock::try_lock(argv[2], &outcome);
    return outcome == platform::FileLock::Outcome::acquired ? 0
           : outcome == platform::FileLock::Outcome::busy   ? 1
                                                            : 2;
  }
  if (mode == "hold" && argc >= 4) return hold(argc, argv);
  std::fprintf(stderr, "usage: platform_probe_child console|redirect|null|lock|hold ...\n");
  return 64;
}
