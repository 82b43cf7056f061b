// What Linux tells a benchmark of its own process.
#pragma once

#include <fstream>
#include <string>

namespace bench {

// A "{field} {value} kB" line of /proc/self/status ("VmRSS:", "VmHWM:"); 0
// when there is none.
inline long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return 0;
}

// The bytes this process has handed to write() so far; 0 where that cannot
// be read.
inline double written_bytes() {
  std::ifstream io("/proc/self/io");
  std::string name;
  double value = 0;
  while (io >> name >> value)
    if (name == "wchar:") return value;
  return 0;
}

}  // namespace bench
