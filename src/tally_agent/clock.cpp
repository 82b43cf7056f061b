#include "tally_agent/clock.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace tally_agent {

namespace {

std::string _format(double seconds, const char* format) {
  using namespace std::chrono;
  const sys_seconds instant{std::chrono::seconds(static_cast<long long>(std::floor(seconds)))};
  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss time{instant - day};
  char text[32];
  std::snprintf(text, sizeof text, format, static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace

Clock system_clock() {
  return {[] {
            using namespace std::chrono;
            return duration<double>(system_clock::now().time_since_epoch()).count();
          },
          [](double seconds) {
            if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
          }};
}

std::string utc_timestamp(double seconds) {
  return _format(seconds, "%04d-%02u-%02uT%02d:%02d:%02dZ");
}

std::string utc_file_stamp(double seconds) {
  return _format(seconds, "%04d%02u%02uT%02d%02d%02dZ");
}

}  // namespace tally_agent
