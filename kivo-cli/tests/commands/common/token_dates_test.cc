/*
 * Checks the token expiry arithmetic and the date texts built from Unix seconds. Expiry is worked
 * out in UTC from a given time, so those tests need no clock and no time zone. The local formats
 * depend on the TZ variable of the process, which a fixture changes and puts back around its test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "commands/common/dates.h"

namespace kivo::cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Microseconds hold both whole seconds and the added milliseconds without rounding.
std::chrono::sys_time<std::chrono::microseconds> at(std::int64_t unix_seconds, int millis = 0) {
  return std::chrono::sys_time<std::chrono::microseconds>(seconds(unix_seconds)) + milliseconds(millis);
}

TEST(TokenExpiration, CalendarArithmeticInUtc) {
  struct Case {
    const char* what;
    std::int64_t now;
    int millis;
    TokenExpiration expiration;
    std::int64_t want;
  };
  // Months and years move the calendar date, keep the time of day and clamp to the last day of a
  // shorter month. August 31, 2024 plus six months is month 14, so February 2025, clamped to the
  // 28th: 181 days later. The fraction of a second is cut, not rounded: 1735646400.7 plus one hour
  // gives 1735650000.
  const Case cases[] = {
      {"2024-01-31 +1m clamps to the leap day", 1706695200, 0, TokenExpiration::OneMonth, 1709200800},
      {"2024-01-31 +3m clamps to April 30", 1706695200, 0, TokenExpiration::ThreeMonths, 1714471200},
      {"leap day +1y is February 28, fraction dropped", 1709251199, 900, TokenExpiration::OneYear, 1740787199},
      {"2024-12-31 +1d crosses the year", 1735646400, 0, TokenExpiration::OneDay, 1735732800},
      {"2024-12-31 +1w crosses the year", 1735646400, 0, TokenExpiration::OneWeek, 1736251200},
      {"+1h keeps whole seconds", 1735646400, 700, TokenExpiration::OneHour, 1735650000},
      {"+1h over a month end", 1709249400, 0, TokenExpiration::OneHour, 1709253000},
      {"2023-12-15 +1m carries into the year", 1702616400, 0, TokenExpiration::OneMonth, 1705294800},
      {"2024-08-31 +6m carries and clamps", 1725145200, 0, TokenExpiration::SixMonths, 1740783600},
      {"2023-01-29 +1m clamps to February 28", 1674979200, 0, TokenExpiration::OneMonth, 1677571200},
      {"2024-03-31 +6m clamps to September 30", 1711843200, 0, TokenExpiration::SixMonths, 1727654400},
      {"2023-02-28 +1y stays February 28", 1677546123, 0, TokenExpiration::OneYear, 1709082123},
      {"before 1970 +1d", -1, 0, TokenExpiration::OneDay, 86399},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = compute_expiration_timestamp(c.expiration, at(c.now, c.millis));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(TokenExpiration, OutOfRangeFails) {
  // 253402207200 is 9999-12-30 22:00:00 UTC. A year from the day before passes it and fails; the
  // one-hour call below lands exactly on it and must still work.
  auto late = compute_expiration_timestamp(TokenExpiration::OneYear, at(253402207200 - 86400));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Failed to compute expiration timestamp");
  ASSERT_TRUE(compute_expiration_timestamp(TokenExpiration::OneHour, at(253402207200 - 3600)));
}

TEST(TokenDates, UnixDateAtDayEdges) {
  EXPECT_EQ(format_unix_date(86399), "1970-01-01");
  EXPECT_EQ(format_unix_date(86400), "1970-01-02");
  // Days are rounded down, not towards zero: -86401 lies one second before the start of
  // 1969-12-31.
  EXPECT_EQ(format_unix_date(-86401), "1969-12-30");
}

// Local times in a fixed zone one hour east of UTC, and in none.
class LocalDates : public ::testing::Test {
 protected:
  // The zone is state of the whole process, and tzset makes the C library read the changed
  // variable.
  void set_zone(const char* tz) {
    if (tz == nullptr) {
      unsetenv("TZ");
    } else {
      setenv("TZ", tz, 1);
    }
    tzset();
  }
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied, because a later setenv or unsetenv may invalidate the pointer from getenv. had_
    // keeps an unset variable apart from an empty one.
    if (had_) old_ = old;
  }
  void TearDown() override { set_zone(had_ ? old_.c_str() : nullptr); }

 private:
  bool had_ = false;
  std::string old_;
};

TEST_F(LocalDates, AccessExpiryAndMonitorTimes) {
  // POSIX zone strings count west as positive, so -1 means one hour ahead of UTC.
  set_zone("XYZ-1");
  EXPECT_EQ(format_access_expiry(0), "1970-01-01 01:00 (XYZ)");
  EXPECT_EQ(format_local_date_time(1740830400), "2025-03-01 13:00:00");
  set_zone("UTC0");
  EXPECT_EQ(format_access_expiry(0), "1970-01-01 00:00 (UTC)");
  // One second past the largest expiry accepted above, the text falls back to that of time 0.
  EXPECT_EQ(format_access_expiry(253402207201), "1970-01-01 00:00 (UTC)");
  // A zone that cannot be read falls back to offset 0 named "UTC".
  for (const char* unreadable : {"Nowhere", ":No/Such/Zone", "<ABC"}) {
    set_zone(unreadable);
    EXPECT_EQ(format_access_expiry(0), "1970-01-01 00:00 (UTC)") << unreadable;
  }
  set_zone("Europe/Paris");
  EXPECT_EQ(format_access_expiry(0), "1970-01-01 01:00 (CET)");
  // Still 12:00 with Paris set, as this format ignores the local zone.
  EXPECT_EQ(format_rfc3339_utc(1740830400), "2025-03-01T12:00:00Z");
}

}  // namespace
}  // namespace kivo::cli
