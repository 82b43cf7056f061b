// Where the agent's time comes from. The watcher takes its clock and its
// pause from outside, so a test can run a cycle "an hour later" at once.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tally_agent {

struct Clock {
  std::function<double()> now;        // seconds since 1970-01-01 UTC, with a fraction
  std::function<void(double)> sleep;  // pauses the calling thread for that many seconds
};

// The system's UTC clock and a real sleep.
Clock system_clock();

// "2026-03-01T09:15:00Z" for a time in seconds since 1970 (the fraction is
// dropped).
std::string utc_timestamp(double seconds);

// "1 Mar 2026 13:15:00": the instant in this machine's local time, as a
// clerk reads it (Muscat, four hours ahead of UTC, here). `month_names`,
// twelve of them from January, name the month in another language.
std::string local_readable(double seconds, const char* const* month_names = nullptr);

// A UTC timestamp text ("2026-03-01T09:15:00Z") shown by local_readable; a
// text in any other form is given back unchanged.
std::string local_readable(const std::string& utc_text, const char* const* month_names = nullptr);

// The instant of a UTC timestamp text ("2026-03-01T09:15:00Z") in seconds
// since 1970; nullopt for a text in any other form.
std::optional<double> utc_seconds(const std::string& utc_text);

// The local date of an instant, "2026-03-01": the clerk's day.
std::string local_day(double seconds);

// "2026-03-01 13:15:00": the instant in local time, in the form a
// spreadsheet reads as a date and time.
std::string local_sortable(double seconds);

// "20260301T091500Z": the same instant in a form that is a valid file name
// on every system.
std::string utc_file_stamp(double seconds);

// "Tue, 15 Dec 2026 19:42:01 GMT", the form of an HTTP Date header.
std::string http_date(double seconds);

// "15/Dec/2026 19:42:01" (UTC), the form of the request log.
std::string log_date(double seconds);

}  // namespace tally_agent
