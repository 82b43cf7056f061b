#include "tally_agent/clock.h"

#include "platform/platform.h"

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

// The instant shifted by this machine's offset from UTC at that instant.
Civil _local_civil(double seconds) {
  using namespace std::chrono;
  const auto instant = system_clock::time_point(duration_cast<system_clock::duration>(
      std::chrono::seconds(static_cast<long long>(std::floor(seconds)))));
  return _civil(seconds + static_cast<double>(platform::local_utc_offset(instant).count()));
}

}  // namespace

std::string local_readable(double seconds, const char* const* month_names) {
  const Civil c = _local_civil(seconds);
  char time[16];
  std::snprintf(time, sizeof time, " %04d %02d:%02d:%02d", c.year, c.hours, c.minutes, c.seconds);
  const char* month = (month_names ? month_names : MONTHS)[c.month - 1];
  return std::to_string(c.day) + " " + month + time;
}

std::string local_day(double seconds) {
  const Civil c = _local_civil(seconds);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", c.year, c.month, c.day);
  return text;
}

std::string local_sortable(double seconds) {
  const Civil c = _local_civil(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", c.year, c.month, c.day, c.hours,
                c.minutes, c.seconds);
  return text;
}

std::optional<double> utc_seconds(const std::string& utc_text) {
  int year = 0, hours = 0, minutes = 0, secs = 0;
  unsigned month = 0, day = 0;
  char zone = 0;
  int consumed = 0;
  if (std::sscanf(utc_text.c_str(), "%4d-%2u-%2uT%2d:%2d:%2d%c%n", &year, &month, &day, &hours, &minutes,
                  &secs, &zone, &consumed) != 7 ||
      zone != 'Z' || static_cast<std::size_t>(consumed) != utc_text.size())
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  if (!date.ok() || hours > 23 || minutes > 59 || secs > 60) return std::nullopt;
  return static_cast<double>(sys_days(date).time_since_epoch() / std::chrono::seconds(1)) + hours * 3600.0 +
         minutes * 60.0 + secs;
}

std::string local_readable(const std::string& utc_text, const char* const* month_names) {
  const std::optional<double> at = utc_seconds(utc_text);
  return at ? local_readable(*at, month_names) : utc_text;
}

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
