// A small program that platform_test starts to observe the OS layer from
// inside another process (console streams, redirection, locks, detached
// starts). It uses only the layer itself and the standard library.
//
//   console                       exit 0 when has_console_streams(), else 3
//   redirect <log> [before]       redirect to <log> (exit 4 and say so on stdout
//                                 when that fails), then write five lines
//   null                          redirect_output_to_null(), then write
//   lock <path>                   exit 0 acquired, 1 busy, 2 failed, 3 in use
//   hold <report> <release> ...   write "<pid>\n" and each argument on a line
//                                 to <report> (atomically), then wait until
//                                 <release> exists
//   restart <report> <release> ...  start_detached() of this program in hold
//                                 mode with the same arguments, then exit 0
//                                 (6 when the start failed)
//   lockhold <lock> <report> <release>  take the lock on <lock> (exit 1 busy,
//                                 2 failed), then hold as above
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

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

// args: <report> <release> [lines...]
int hold(const std::vector<std::string>& args) {
  std::filesystem::path report = platform::path_from_utf8(args[0]),
                        release = platform::path_from_utf8(args[1]);
  std::string content = std::to_string(platform::current_process_id()) + "\n";
  for (size_t i = 2; i < args.size(); ++i) content += args[i] + "\n";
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
  const std::vector<std::string> args = platform::program_arguments(argc, argv);
  const std::string mode = args.size() > 1 ? args[1] : "";
  const auto path = [&](size_t i) { return platform::path_from_utf8(args[i]); };
  if (mode == "console") return platform::has_console_streams() ? 0 : 3;
  if (mode == "redirect" && args.size() >= 3) {
    if (args.size() >= 4) {
      std::cout << "before\n";
      std::cerr << "before err\n";
    }
    if (!platform::redirect_output_to_file(path(2))) {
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
  if ((mode == "lock" && args.size() >= 3) || (mode == "lockhold" && args.size() >= 5)) {
    platform::FileLock::Outcome outcome{};
    auto lock = platform::FileLock::try_lock(path(2), &outcome);
    if (outcome == platform::FileLock::Outcome::busy) return 1;
    if (outcome == platform::FileLock::Outcome::in_use) return 3;
    if (outcome != platform::FileLock::Outcome::acquired) return 2;
    return mode == "lock" ? 0 : hold({args.begin() + 3, args.end()});
  }
  if (mode == "hold" && args.size() >= 4) return hold({args.begin() + 2, args.end()});
  if (mode == "restart" && args.size() >= 4) {
    std::vector<std::string> again = {"hold"};
    again.insert(again.end(), args.begin() + 2, args.end());
    std::string error;
    if (platform::start_detached(again, &error)) return 0;
    std::printf("%s\n", error.c_str());
    return 6;
  }
  std::fprintf(stderr, "usage: platform_probe_child console|redirect|null|lock|hold|restart|lockhold ...\n");
  return 64;
}
