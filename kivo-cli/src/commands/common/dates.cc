/*
 * Turns a token's chosen lifetime into an expiry in Unix seconds, and formats Unix seconds as
 * text. The overload that takes only a choice reads the system clock and passes it to the one that
 * takes `now`, which range-checks the time before and after its calendar arithmetic. Two
 * formatters go through `local_time`, which decides between the system's zone and UTC; the other
 * two work in UTC and never look at the zone. Nothing is cached here, so a change of TZ is looked
 * at again on each local conversion.
 */
#include "commands/common/dates.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace kivo::cli {

namespace {

// Both bounds lie about 26 hours inside the years -9999 to 9999, so moving a time in range by a
// zone offset of up to a day cannot carry it into a year beyond them.
constexpr std::int64_t kEarliestDate = -377705023201;
constexpr std::int64_t kLatestDate = 253402207200;

bool in_range(std::int64_t seconds) { return seconds >= kEarliestDate && seconds <= kLatestDate; }

// The same day of the month `months` later, or that month's last day.
std::chrono::year_month_day add_months(std::chrono::year_month_day date, int months) {
  using namespace std::chrono;
  // The sum carries into the year: November 2024 plus 3 months is February 2025.
  const year_month target = year_month(date.year(), date.month()) + std::chrono::months(months);
  const year_month_day_last last(target.year(), month_day_last(target.month()));
  // January 31 plus one month becomes February 28 or 29. Without the clamp the date would be
  // invalid, and converting it to `sys_days` would run on into March.
  const day d = date.day() > last.day() ? last.day() : date.day();
  return year_month_day(target.year(), target.month(), d);
}

base::Error expiration_error(std::string cause) {
  return base::Error(std::move(cause)).context("Failed to compute expiration timestamp");
}

// The civil time in the system's zone, or in UTC (named "UTC") when the
// zone cannot be read.
struct LocalTime {
  std::tm tm{};
  std::string zone;
};

// Whether TZ names a zone that the C library cannot read: neither a zone
// file nor the POSIX form (a name and an offset). The library then keeps UTC
// but names the zone after the text (TZ=Nowhere gives "Nowhere").
bool zone_is_unreadable() {
  // Follows the C library's own steps: a zone file first, then the POSIX form. "UTC0" and
  // "<+03>-3" pass because a digit follows the name and optional sign; "Nowhere" fails because the
  // text ends after its letters.
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) return false;  // the system's own zone
  std::string_view value(tz);
  if (value.starts_with(':')) value.remove_prefix(1);
  if (value.empty()) return false;  // UTC, by the library's rule
  const char* dir = std::getenv("TZDIR");
  // An absolute path is used as it stands; other names are looked up under TZDIR, or the usual
  // directory when that is unset or empty.
  const std::string file = value.starts_with('/') ? std::string(value)
                                                  : fmt::format("{}/{}", dir != nullptr && *dir != '\0' ? dir
                                                                                                : "/usr/share/zoneinfo",
                                                                value);
  if (::access(file.c_str(), R_OK) == 0) return false;
  std::size_t i = 0;
  if (value.starts_with('<')) {
    i = value.find('>');
    if (i == std::string_view::npos) return true;
    ++i;
  } else {
    while (i < value.size() && std::isalpha(static_cast<unsigned char>(value[i])) != 0) ++i;
    // An unquoted POSIX zone name needs at least three letters.
    if (i < 3) return true;
  }
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
  return i >= value.size() || std::isdigit(static_cast<unsigned char>(value[i])) == 0;
}

LocalTime local_time(std::int64_t seconds) {
  LocalTime out;
  const std::time_t t = static_cast<std::time_t>(seconds);
  // The zone is checked first because `localtime_r` succeeds even for an unreadable TZ and would
  // label UTC times with its text.
  if (!zone_is_unreadable() && localtime_r(&t, &out.tm) != nullptr) {
    out.zone = out.tm.tm_zone != nullptr ? out.tm.tm_zone : "UTC";
    return out;
  }
  // Starts again from a zeroed struct, so nothing from a failed local conversion is left in the
  // fallback.
  out.tm = std::tm{};
  gmtime_r(&t, &out.tm);
  out.zone = "UTC";
  return out;
}

}  // namespace

base::Result<std::int64_t> compute_expiration_timestamp(TokenExpiration expiration,
                                                        std::chrono::sys_time<std::chrono::microseconds> now) {
  using namespace std::chrono;
  // `floor` rounds down before 1970 too: half a second before the epoch is -1, not 0.
  const auto now_seconds = floor<seconds>(now).time_since_epoch().count();
  if (!in_range(now_seconds)) return std::unexpected(expiration_error("the current time is out of range"));
  sys_time<microseconds> result;
  // One hour is a plain duration and needs no calendar. The other choices keep the time of day and
  // move only the date: 2024-01-31 10:15 plus one month is 2024-02-29 10:15.
  if (expiration == TokenExpiration::OneHour) {
    result = now + hours(1);
  } else {
    const sys_days day = floor<days>(now);
    const auto time_of_day = now - day;
    const year_month_day date(day);
    year_month_day moved = date;
    switch (expiration) {
      case TokenExpiration::OneDay: moved = year_month_day(day + days(1)); break;
      case TokenExpiration::OneWeek: moved = year_month_day(day + days(7)); break;
      case TokenExpiration::OneMonth: moved = add_months(date, 1); break;
      case TokenExpiration::ThreeMonths: moved = add_months(date, 3); break;
      case TokenExpiration::SixMonths: moved = add_months(date, 6); break;
      // Twelve calendar months rather than 365 days, so February 29 moves to February 28 of the
      // next year.
      case TokenExpiration::OneYear: moved = add_months(date, 12); break;
      // Not reached, since one hour is handled above; it keeps the switch complete over the enum.
      case TokenExpiration::OneHour: break;
    }
    result = sys_days(moved) + time_of_day;
  }
  const std::int64_t out = floor<seconds>(result).time_since_epoch().count();
  // A `now` within range can still give an expiry past the upper bound, so the result needs its
  // own check.
  if (!in_range(out)) return std::unexpected(expiration_error("the expiration time is out of range"));
  return out;
}

base::Result<std::int64_t> compute_expiration_timestamp(TokenExpiration expiration) {
  return compute_expiration_timestamp(expiration,
                                      std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

std::string format_unix_date(std::int64_t unix_seconds) {
  using namespace std::chrono;
  if (!in_range(unix_seconds)) return fmt::format("invalid ({})", unix_seconds);
  // Flooring to days puts -1 on 1969-12-31; truncation would give 1970-01-01.
  const year_month_day date(floor<days>(sys_seconds(seconds(unix_seconds))));
  return fmt::format("{}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::string format_access_expiry(std::int64_t unix_seconds) {
  const LocalTime t = local_time(in_range(unix_seconds) ? unix_seconds : 0);
  // `tm_year` counts from 1900 and `tm_mon` from 0, hence the two corrections.
  return fmt::format("{}-{:02}-{:02} {:02}:{:02} ({})", t.tm.tm_year + 1900, t.tm.tm_mon + 1, t.tm.tm_mday,
                     t.tm.tm_hour, t.tm.tm_min, t.zone);
}

std::string format_local_date_time(std::int64_t unix_seconds) {
  const LocalTime t = local_time(unix_seconds);
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", t.tm.tm_year + 1900, t.tm.tm_mon + 1, t.tm.tm_mday,
                     t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec);
}

std::string format_rfc3339_utc(std::int64_t unix_seconds) {
  std::tm tm{};
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace kivo::cli
