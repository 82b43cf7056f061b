#include "tally_agent/retry_after.h"

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

TEST(RetryAfter, ReadsTheThreeFormsOfAnHttpDate) {
  constexpr double SUNDAY = 784111777;  // 1994-11-06T08:49:37Z
  EXPECT_EQ(http_date_seconds("Sun, 06 Nov 1994 08:49:37 GMT"), SUNDAY);
  EXPECT_EQ(http_date_seconds("Sunday, 06-Nov-94 08:49:37 GMT"), SUNDAY);
  EXPECT_EQ(http_date_seconds("Sun Nov  6 08:49:37 1994"), SUNDAY);
  for (const char* text :
       {"", "300", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT extra",
        "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT"})
    EXPECT_EQ(http_date_seconds(text), std::nullopt) << text;
}

TEST(RetryAfter, WaitsAMinuteToAnHour) {
  constexpr double NOW = 1780272000;
  EXPECT_EQ(retry_delay(std::nullopt, NOW), 60);
  EXPECT_EQ(retry_delay("120", NOW), 120);
  EXPECT_EQ(retry_delay("0", NOW), 60);
  EXPECT_EQ(retry_delay("99999999999", NOW), 3600);
  EXPECT_EQ(retry_delay("-5", NOW), 60);
  EXPECT_EQ(retry_delay("Mon, 01 Jun 2026 00:30:00 GMT", NOW), 1800);
}

}  // namespace
}  // namespace tally_agent
