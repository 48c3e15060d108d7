// The dates of tokens and their records: an expiry computed from one of the
// seven choices (in UTC, calendar months clamped to the month's last day),
// the UTC date of Unix seconds, and the local times of the access listing
// and the agent monitor (UTC when the system names no zone).
//
// The supported range is -377705023201 to 253402207200 (UTC -9999-01-02 to
// 9999-12-30), both for computing and for formatting.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "cli/value_lists.h"

namespace kivo::cli {

// The expiry, in whole Unix seconds, of a token made at `now`: 1h adds 3600
// seconds; the others move the UTC calendar date by one day, seven days, 1,
// 3 or 6 months or one year, keeping the time of day. Error: "Failed to
// compute expiration timestamp" over the cause.
// (Microseconds reach every supported year; nanoseconds would not.)
base::Result<std::int64_t> compute_expiration_timestamp(TokenExpiration expiration,
                                                        std::chrono::sys_time<std::chrono::microseconds> now);
// The same from the system clock.
base::Result<std::int64_t> compute_expiration_timestamp(TokenExpiration expiration);

// The UTC calendar date "Y-MM-DD" of Unix seconds (year in plain decimal,
// proleptic Gregorian); outside the supported range "invalid (<n>)".
std::string format_unix_date(std::int64_t unix_seconds);

// "Y-MM-DD HH:MM (ZONE)" in the system's zone; outside the supported range
// the Unix epoch.
std::string format_access_expiry(std::int64_t unix_seconds);

// "Y-MM-DD HH:MM:SS" in the system's zone.
std::string format_local_date_time(std::int64_t unix_seconds);

// "Y-MM-DDTHH:MM:SSZ" in UTC.
std::string format_rfc3339_utc(std::int64_t unix_seconds);

}  // namespace kivo::cli
