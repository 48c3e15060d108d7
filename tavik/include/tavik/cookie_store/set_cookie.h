// Reading one Set-Cookie header value (RFC 6265 section 5.2), without
// percent-decoding.
//
// The text up to the first ";" is the name-value pair: it needs an "=" and a
// name that is not empty after trimming spaces and tabs; the value keeps its
// quotes. Each further ";"-separated piece is an attribute, its name compared
// ignoring ASCII case; of an attribute given twice the last counts. Expires
// is read with the cookie-date algorithm below (an unreadable date is
// ignored); Max-Age must be an optional "-" and digits (else ignored) and
// saturates at the 64-bit limits; Domain and Path keep their text, an empty
// one included; Secure and HttpOnly are flags; everything else is dropped.
//
// The cookie date (RFC 6265 section 5.1.1): the text is split at the
// delimiters (tab, 0x20-0x2F, 0x3B-0x40, 0x5B-0x60, 0x7B-0x7E); the first
// token of the form H:M:S (one or two digits each, then anything that is not
// a digit) is the time, the first of one or two digits the day of the month,
// the first whose first three letters name a month the month, the first of
// two or more digits the year (70-99 mean 19xx, 0-69 mean 20xx). All four are
// needed; a day outside 1..31 or past the month's end, a year before 1601, an
// hour above 23 or a minute or second above 59 make the date unreadable. A
// year of more than four digits is read (and the time clamped by the jar)
// instead of being refused, so that dates past 9999 give the latest expiry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavik {

struct ParsedSetCookie {
  std::string name;
  std::string value;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  std::optional<std::int64_t> max_age;
  std::optional<std::int64_t> expires;  // Unix seconds
  bool secure = false;
  bool http_only = false;
};

// Nothing when the pair has no "=" or an empty name.
std::optional<ParsedSetCookie> parse_set_cookie(std::string_view text);

// The Unix time of a cookie date, or nothing when it cannot be read.
std::optional<std::int64_t> parse_cookie_date(std::string_view text);

}  // namespace tavik
