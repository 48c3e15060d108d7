/*
 * Tests the calendar arithmetic and the fixed-width digit reader. One table of dates and day
 * counts drives the conversion in both directions, so a mistake that cancels out in a round trip
 * still shows against the stated count. The other tests cover month lengths and the inputs the
 * digit reader must refuse.
 */
#include "base/calendar.h"

#include <gtest/gtest.h>

#include <optional>

namespace base {
namespace {

struct Day {
  const char* name;
  std::int64_t year;
  unsigned month, day;
  std::int64_t days;  // since 1970-01-01
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of its raw bytes.
void PrintTo(const Day& c, std::ostream* os) { *os << c.name; }

// Counts before 1970 are negative. For 2024-02-29, 54 years of 365 days give 19710, the 13 leap
// days from 1972 to 2020 make 19723, and 59 days into the year make 19782.
constexpr Day kDays[] = {
    {"Epoch", 1970, 1, 1, 0},
    {"DayBeforeEpoch", 1969, 12, 31, -1},
    {"LeapDay", 2024, 2, 29, 19782},
    {"AfterLeapDay", 2024, 3, 1, 19783},
    {"CenturyLeapDay", 2000, 2, 29, 11016},
    {"FirstCookieYear", 1601, 1, 1, -134774},
    {"YearZero", 0, 3, 1, -719468},
    {"FarFuture", 9999, 12, 31, 2932896},
};

class CalendarDays : public testing::TestWithParam<Day> {};

TEST_P(CalendarDays, CountsBothWays) {
  const Day& d = GetParam();
  EXPECT_EQ(days_from_civil(d.year, d.month, d.day), d.days);
  const CivilDate back = civil_from_days(d.days);
  EXPECT_EQ(back.year, d.year);
  EXPECT_EQ(back.month, d.month);
  EXPECT_EQ(back.day, d.day);
}

// The names become part of the test names, so they must be unique and hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(All, CalendarDays, testing::ValuesIn(kDays),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Calendar, MonthLengthsFollowTheLeapYears) {
  EXPECT_EQ(days_in_month(2023, 2), 28);
  EXPECT_EQ(days_in_month(2024, 2), 29);
  EXPECT_EQ(days_in_month(1900, 2), 28);  // a century that is no leap year
  EXPECT_EQ(days_in_month(2000, 2), 29);  // a fourth century that is
  EXPECT_EQ(days_in_month(2023, 4), 30);
  EXPECT_EQ(days_in_month(2023, 12), 31);
}

TEST(FixedDigits, ReadsExactlyTheGivenDigits) {
  struct Field {
    const char* text;
    std::size_t pos, count;
    std::optional<int> want;
  };
  // Position 5 with count 2 reads "03" as 3. Signs, blanks and fields running past the end give no
  // value, not a partial one.
  const Field fields[] = {
      {"2024-03-01", 0, 4, 2024},
      {"2024-03-01", 5, 2, 3},
      {"2024-03-01", 8, 2, 1},
      {"00", 0, 2, 0},
      {"123456789", 0, 9, 123456789},
      {"2024-03-01", 3, 2, std::nullopt},  // "4-"
      {"+1", 0, 2, std::nullopt},
      {" 1", 0, 2, std::nullopt},
      {"12", 1, 2, std::nullopt},  // ends first
      {"12", 3, 1, std::nullopt},
      {"\xd9\xa1", 0, 1, std::nullopt},  // a digit outside ASCII
  };
  for (const Field& f : fields) {
    EXPECT_EQ(fixed_digits(f.text, f.pos, f.count), f.want) << f.text << " at " << f.pos << " for " << f.count;
  }
}

}  // namespace
}  // namespace base
