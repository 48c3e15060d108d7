#include "tavik/cookie_store/set_cookie.h"

#include <array>
#include <limits>

#include "base/calendar.h"
#include "base/text.h"

namespace tavik {

namespace {

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_wsp(std::string_view s) {
  while (!s.empty() && is_wsp(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_wsp(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Max-Age: an optional "-" and at least one digit, nothing else.
std::optional<std::int64_t> parse_max_age(std::string_view v) {
  bool negative = false;
  if (!v.empty() && v.front() == '-') {
    negative = true;
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  std::int64_t out = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (char c : v) {
    if (!is_digit(c)) return std::nullopt;
    int d = c - '0';
    out = out > (kMax - d) / 10 ? kMax : out * 10 + d;
  }
  return negative ? -out : out;
}

bool is_date_delimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// Leading digits of `token` (at least `min`, at most `max`) followed by the
// end or a non-digit; gives the value and what follows.
std::optional<std::pair<std::uint64_t, std::string_view>> leading_digits(std::string_view token, std::size_t min,
                                                                        std::size_t max) {
  std::size_t n = 0;
  while (n < token.size() && is_digit(token[n])) ++n;
  if (n < min || n > max) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v > 1'000'000'000'000ULL ? v : v * 10 + static_cast<unsigned>(token[i] - '0');
  return std::pair{v, token.substr(n)};
}

struct Hms {
  int h, m, s;
};

std::optional<Hms> match_time(std::string_view token) {
  int parts[3];
  for (int i = 0; i < 3; ++i) {
    auto d = leading_digits(token, 1, 2);
    if (!d) return std::nullopt;
    parts[i] = static_cast<int>(d->first);
    token = d->second;
    if (i < 2) {
      if (token.empty() || token.front() != ':') return std::nullopt;
      token.remove_prefix(1);
    }
  }
  return Hms{parts[0], parts[1], parts[2]};
}

std::optional<int> match_month(std::string_view token) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  if (token.size() < 3) return std::nullopt;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (base::equals_ignore_ascii_case(token.substr(0, 3), kMonths[i])) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parse_cookie_date(std::string_view text) {
  std::optional<Hms> time;
  std::optional<int> day, month;
  std::optional<std::uint64_t> year;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_date_delimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_date_delimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view token = text.substr(start, i - start);
    if (token.empty()) continue;
    if (!time) {
      if (auto t = match_time(token)) {
        time = t;
        continue;
      }
    }
    if (!day) {
      if (auto d = leading_digits(token, 1, 2)) {
        day = static_cast<int>(d->first);
        continue;
      }
    }
    if (!month) {
      if (auto m = match_month(token)) {
        month = m;
        continue;
      }
    }
    if (!year) {
      if (auto y = leading_digits(token, 2, std::numeric_limits<std::size_t>::max())) {
        year = y->first;
        continue;
      }
    }
  }
  if (!time || !day || !month || !year) return std::nullopt;
  std::uint64_t y = *year;
  if (y >= 70 && y <= 99) y += 1900;
  if (y <= 69) y += 2000;
  if (y < 1601) return std::nullopt;
  if (*day < 1 || *day > 31 || time->h > 23 || time->m > 59 || time->s > 59) return std::nullopt;
  // Far beyond what the jar keeps; the caller clamps.
  if (y > 100000) y = 100000;
  if (*day > base::days_in_month(static_cast<std::int64_t>(y), *month)) return std::nullopt;
  std::int64_t days = base::days_from_civil(static_cast<std::int64_t>(y), static_cast<unsigned>(*month),
                                      static_cast<unsigned>(*day));
  return days * 86400 + time->h * 3600 + time->m * 60 + time->s;
}

std::optional<ParsedSetCookie> parse_set_cookie(std::string_view text) {
  std::size_t semi = text.find(';');
  std::string_view pair = text.substr(0, semi);
  std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  ParsedSetCookie out;
  std::string_view name = trim_wsp(pair.substr(0, eq));
  if (name.empty()) return std::nullopt;
  out.name = std::string(name);
  out.value = std::string(trim_wsp(pair.substr(eq + 1)));

  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
  while (semi != std::string_view::npos) {
    semi = rest.find(';');
    std::string_view av = rest.substr(0, semi);
    if (semi != std::string_view::npos) rest = rest.substr(semi + 1);
    std::size_t aeq = av.find('=');
    std::string_view attr = trim_wsp(av.substr(0, aeq));
    std::string_view value = aeq == std::string_view::npos ? std::string_view() : trim_wsp(av.substr(aeq + 1));
    if (base::equals_ignore_ascii_case(attr, "expires")) {
      if (auto t = parse_cookie_date(value)) out.expires = *t;
    } else if (base::equals_ignore_ascii_case(attr, "max-age")) {
      if (auto v = parse_max_age(value)) out.max_age = *v;
    } else if (base::equals_ignore_ascii_case(attr, "domain")) {
      out.domain = std::string(value);
    } else if (base::equals_ignore_ascii_case(attr, "path")) {
      out.path = std::string(value);
    } else if (base::equals_ignore_ascii_case(attr, "secure")) {
      out.secure = true;
    } else if (base::equals_ignore_ascii_case(attr, "httponly")) {
      out.http_only = true;
    }
  }
  return out;
}

}  // namespace tavik
