// How long a platform that answered "too many requests" is left alone.
#pragma once

#include <optional>
#include <string>

namespace tally_agent {

// The longest wait a Retry-After header can ask for.
inline constexpr double RETRY_AFTER_LIMIT_SECONDS = 3600;

// Seconds from `now` (seconds since 1970, UTC) until the retry: the later of
// RETRY_AFTER_SECONDS and what the Retry-After header asks (a number of
// seconds, or an HTTP date), at most RETRY_AFTER_LIMIT_SECONDS. A missing or
// unreadable header asks nothing.
double retry_delay(const std::optional<std::string>& retry_after, double now);

// An HTTP date (IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", or the obsolete
// RFC 850 and asctime forms) as seconds since 1970; nullopt for other text.
std::optional<double> http_date_seconds(const std::string& text);

}  // namespace tally_agent
