#include "tally_agent/clock.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

namespace tally_agent {

namespace {

constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

struct Civil {
  int year;
  unsigned month, day, weekday;
  int hours, minutes, seconds;
};

Civil _civil(double seconds) {
  using namespace std::chrono;
  const sys_seconds instant{std::chrono::seconds(static_cast<long long>(std::floor(seconds)))};
  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss time{instant - day};
  return {static_cast<int>(date.year()),           static_cast<unsigned>(date.month()),
          static_cast<unsigned>(date.day()),       weekday{day}.c_encoding(),
          static_cast<int>(time.hours().count()),  static_cast<int>(time.minutes().count()),
          static_cast<int>(time.seconds().count())};
}

std::string _format(double seconds, const char* format) {
  const Civil c = _civil(seconds);
  char text[32];
  std::snprintf(text, sizeof text, format, c.year, c.month, c.day, c.hours, c.minutes, c.seconds);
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

std::string http_date(double seconds) {
  const Civil c = _civil(seconds);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", WEEKDAYS[c.weekday], c.day,
                MONTHS[c.month - 1], c.year, c.hours, c.minutes, c.seconds);
  return text;
}

std::string log_date(double seconds) {
  const Civil c = _civil(seconds);
  char text[40];
  std::snprintf(text, sizeof text, "%02u/%s/%04d %02d:%02d:%02d", c.day, MONTHS[c.month - 1], c.year, c.hours,
                c.minutes, c.seconds);
  return text;
}

}  // namespace tally_agent
