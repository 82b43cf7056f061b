#include "tally_agent/retry_after.h"

#include "tally_agent/agent_settings.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string_view>

namespace tally_agent {

namespace {

std::optional<unsigned> _month(std::string_view name) {
  static constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (unsigned i = 0; i < MONTHS.size(); ++i)
    if (MONTHS[i] == name) return i + 1;
  return std::nullopt;
}

std::optional<double> _seconds(int year, std::string_view month_name, unsigned day, unsigned hour,
                               unsigned minute, unsigned second) {
  const std::optional<unsigned> month = _month(month_name);
  if (!month || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(*month),
                                         std::chrono::day(day)};
  if (!date.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  return static_cast<double>(days) * 86400 + hour * 3600 + minute * 60 + second;
}

// Whether `text` is only a run of digits.
bool _digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<double> http_date_seconds(const std::string& text) {
  char weekday[16] = {}, month[4] = {}, zone[4] = {};
  unsigned day = 0, hour = 0, minute = 0, second = 0;
  int year = 0, used = 0;
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  if (std::sscanf(text.c_str(), "%3[A-Za-z], %2u %3[A-Za-z] %4d %2u:%2u:%2u %3[A-Z]%n", weekday, &day, month,
                  &year, &hour, &minute, &second, zone, &used) == 8 &&
      used == static_cast<int>(text.size()) && std::string_view(zone) == "GMT")
    return _seconds(year, month, day, hour, minute, second);
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT (two digits: 1970 to 2069)
  used = 0;
  if (std::sscanf(text.c_str(), "%15[A-Za-z], %2u-%3[A-Za-z]-%2d %2u:%2u:%2u %3[A-Z]%n", weekday, &day, month,
                  &year, &hour, &minute, &second, zone, &used) == 8 &&
      used == static_cast<int>(text.size()) && std::string_view(zone) == "GMT")
    return _seconds((year < 70 ? 2000 : 1900) + year, month, day, hour, minute, second);
  // asctime: Sun Nov  6 08:49:37 1994
  used = 0;
  if (std::sscanf(text.c_str(), "%3[A-Za-z] %3[A-Za-z] %2u %2u:%2u:%2u %4d%n", weekday, month, &day, &hour,
                  &minute, &second, &year, &used) == 7 &&
      used == static_cast<int>(text.size()))
    return _seconds(year, month, day, hour, minute, second);
  return std::nullopt;
}

double retry_delay(const std::optional<std::string>& retry_after, double now) {
  double asked = 0;
  if (retry_after) {
    if (_digits(*retry_after)) {
      // More digits than any wait needs: as long as is allowed.
      asked = retry_after->size() > 10 ? RETRY_AFTER_LIMIT_SECONDS : std::stod(*retry_after);
    } else if (std::optional<double> at = http_date_seconds(*retry_after)) {
      asked = *at - now;
    }
  }
  return std::clamp(asked, RETRY_AFTER_SECONDS, RETRY_AFTER_LIMIT_SECONDS);
}

}  // namespace tally_agent
