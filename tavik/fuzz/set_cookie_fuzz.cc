// Feeds arbitrary text to the Set-Cookie reader and to the cookie-date
// reader. A readable date lies between 1601 and the year 100000 and reads
// back from its IMF-fixdate form; a readable header, written back with its
// attributes in their plain spelling, reads to the same cookie.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/calendar.h"
#include "tavik/cookie_store/set_cookie.h"

namespace {

std::string imf_fixdate(std::int64_t t) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr std::string_view kWeekdays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  std::int64_t days = t / 86400, seconds = t % 86400;
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  const base::CivilDate c = base::civil_from_days(days);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kWeekdays[((days % 7) + 7) % 7], c.day,
                     kMonths[c.month - 1], c.year, seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// 1601-01-01T00:00:00Z and the last second of the year 100000.
constexpr std::int64_t kEarliest = -11644473600;
constexpr std::int64_t kLatest = 3093559603199;

void check_date(std::string_view text) {
  const auto t = tavik::parse_cookie_date(text);
  if (!t) return;
  if (*t < kEarliest || *t > kLatest) std::abort();
  if (tavik::parse_cookie_date(imf_fixdate(*t)) != t) std::abort();
}

bool same(const tavik::ParsedSetCookie& a, const tavik::ParsedSetCookie& b) {
  return a.name == b.name && a.value == b.value && a.domain == b.domain && a.path == b.path &&
         a.max_age == b.max_age && a.expires == b.expires && a.secure == b.secure && a.http_only == b.http_only;
}

std::string written(const tavik::ParsedSetCookie& c) {
  std::string out = c.name + "=" + c.value;
  if (c.domain) out += "; Domain=" + *c.domain;
  if (c.path) out += "; Path=" + *c.path;
  if (c.max_age) out += fmt::format("; Max-Age={}", *c.max_age);
  if (c.expires) out += "; Expires=" + imf_fixdate(*c.expires);
  if (c.secure) out += "; Secure";
  if (c.http_only) out += "; HttpOnly";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_date(text);
  const auto cookie = tavik::parse_set_cookie(text);
  if (!cookie) return 0;
  if (cookie->name.empty()) std::abort();
  const auto again = tavik::parse_set_cookie(written(*cookie));
  if (!again || !same(*again, *cookie)) std::abort();
  return 0;
}
