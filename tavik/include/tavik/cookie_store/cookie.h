// The cookie jar: cookies the service sets, kept per (domain, path, name)
// and sent back on later requests to matching URLs.
//
// The model is RFC 6265's (domain-match, path-match, default path, host-only
// cookies, Max-Age over Expires), with these rules of our own: every expiry
// is clamped to 9999-12-31T23:59:59 UTC; the HttpOnly flag is kept but never
// restricts matching (the client speaks only HTTP); SameSite and other
// attributes are dropped; a Domain attribute that names a public suffix is
// refused, but a suffix that only the list's implicit "*" rule would give is
// not a public suffix. Times are signed Unix seconds ("now") supplied by the
// caller. Every jar operation says whether it changed the jar: that decides
// whether the jar is persisted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/result.h"
#include "tavik/url.h"

namespace tavik {

// 9999-12-31T23:59:59 UTC, the latest expiry the jar knows.
inline constexpr std::int64_t kMaxCookieExpiry = 253402300799;

struct CookieExpiration {
  enum class Kind : std::uint8_t { AtUtc, SessionEnd } kind = Kind::SessionEnd;
  std::int64_t at_utc = 0;  // Unix seconds, for AtUtc

  static CookieExpiration at(std::int64_t t) { return {Kind::AtUtc, t}; }
  static CookieExpiration session_end() { return {Kind::SessionEnd, 0}; }
  bool is_session_end() const { return kind == Kind::SessionEnd; }
  // Expired at `now`: an AtUtc time at or before it.
  bool expired(std::int64_t now) const { return kind == Kind::AtUtc && at_utc <= now; }
  bool operator==(const CookieExpiration&) const = default;
};

// A cookie as received and as persisted.
struct StoredCookie {
  std::string name;
  std::string value;  // as sent: no percent-decoding, quotes kept
  bool secure = false;
  bool http_only = false;
  Url origin_url;                               // the request whose response set it
  std::optional<std::string> domain_attribute;  // one leading "." removed; may be empty
  std::optional<std::string> path_attribute;
  CookieExpiration expiration;

  // Compares the origin URLs by their text.
  bool operator==(const StoredCookie& o) const;
};

struct CookieDomain {
  enum class Kind : std::uint8_t { HostOnly, Suffix } kind = Kind::HostOnly;
  std::string text;  // lower-case ASCII
  bool operator==(const CookieDomain&) const = default;
};

// A validated cookie with its computed domain and path.
struct JarCookie {
  StoredCookie cookie;
  CookieDomain domain;
  std::string path;
  bool operator==(const JarCookie&) const = default;
};

struct CookieError {
  enum class Kind : std::uint8_t {
    DomainMismatch,
    InvalidName,
    InvalidValue,
    InvalidPath,
    ParseError,
    NonHttpScheme,
    IdnaError,
    NonRelativeScheme,
    PublicSuffix,
  } kind;
  std::string idna_detail;  // for IdnaError: the conversion's error text

  // "Domain mismatch", "IDNA error: ...", "Cookie domain is a public suffix", ...
  std::string text() const;
  bool operator==(const CookieError&) const = default;
};

// The jar, ordered by (domain text, path, name), each byte by byte. The
// domain kind is not part of the key.
using CookieKey = std::tuple<std::string, std::string, std::string>;
using CookieJar = std::map<CookieKey, JarCookie>;

// What the Set-Cookie parser gives (see set_cookie.h).
struct ParsedSetCookie;

// The cookie a Set-Cookie header of the answer to `request_url` asks to store.
std::variant<StoredCookie, CookieError> stored_cookie_from_set_cookie(const ParsedSetCookie& parsed,
                                                                      const Url& request_url, std::int64_t now);

// Checks a cookie (from a Set-Cookie header or from persistence) and gives
// it its domain and path. The first failing rule decides.
std::variant<JarCookie, CookieError> validate_stored_cookie(StoredCookie cookie);

// Domain-match of a host against a cookie domain.
bool domain_matches(std::string_view host, const CookieDomain& domain);
// Whether `domain` is a public suffix of the list (explicit rules of either
// section only).
bool is_public_suffix(std::string_view domain);

// Stores, replaces or (when expired) removes the cookie's entry.
bool insert_cookie(CookieJar& jar, const JarCookie& cookie, std::int64_t now);
// Removes every expired cookie.
bool prune_expired_cookies(CookieJar& jar, std::int64_t now);
// Empties the jar and inserts each cookie in order; changed when the result
// differs from what was there.
bool replace_cookies(CookieJar& jar, const std::vector<JarCookie>& cookies, std::int64_t now);

bool cookie_matches_url(const JarCookie& cookie, const Url& url, std::int64_t now);
// The matching cookies in jar order, then stably by path length, longest first.
std::vector<std::reference_wrapper<const JarCookie>> cookies_for_url(const CookieJar& jar, const Url& url,
                                                                     std::int64_t now);
// The unexpired cookies with an expiry time, in jar order; session cookies
// never persist.
std::vector<StoredCookie> persistent_snapshot(const CookieJar& jar, std::int64_t now);

}  // namespace tavik
