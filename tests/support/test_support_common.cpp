// The helpers that are the same on every system.
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test_support.h"

namespace testing_support {

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << content;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  // On an empty file this insertion sets text's failbit, and str() still returns an empty string.
  text << in.rdbuf();
  return text.str();
}

// The condition is tested before the clock, so it runs at least once even with a time-out of 0,
// and once more after the last sleep. A slow condition can carry the call past the deadline.
bool wait_until(const std::function<bool()>& condition, double timeout_seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string read_port_file(const std::filesystem::path& port_file, double timeout_seconds) {
  if (!wait_until([&] { return std::filesystem::exists(port_file); }, timeout_seconds)) return "";
  // Only trailing line ends are stripped: "50123\r\n" gives "50123".
  std::string text = read_file(port_file);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace testing_support
