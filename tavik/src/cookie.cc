#include "tavik/cookie_store/cookie.h"

#include <arpa/inet.h>
#include <idn2.h>
#include <libpsl.h>

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "base/text.h"
#include "tavik/cookie_store/cookie_path.h"
#include "tavik/cookie_store/set_cookie.h"
#include "unicode.h"

namespace tavik {

namespace {

constexpr std::string_view kTarget = "tavik::cookie_store::cookie";

bool http_scheme(const Url& url) { return url.scheme == "http" || url.scheme == "https"; }

bool valid_name(std::string_view name) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c > 0x7e || kSeparators.find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

bool valid_value(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  for (unsigned char c : value) {
    if (c < 0x21 || c > 0x7e || c == '"' || c == ',' || c == ';' || c == '\\') return false;
  }
  return true;
}

bool valid_path_attribute(std::string_view path) {
  for (unsigned char c : path) {
    if (c < 0x20 || c == ';' || c == 0x7f) return false;
  }
  return true;
}

bool is_ipv4_literal(std::string_view host) {
  in_addr addr;
  std::string h(host);
  return ::inet_pton(AF_INET, h.c_str(), &addr) == 1;
}

bool is_ipv6_literal(std::string_view host) { return !host.empty() && host.front() == '['; }

// UTS #46 to-ASCII, non-transitional.
base::Result<std::string> idna_to_ascii(std::string_view domain) {
  std::string input(domain);
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(input.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return base::fail(idn2_strerror(rc));
  std::string result(out);
  idn2_free(out);
  return result;
}

const psl_ctx_t* suffix_list() {
  // The system's list when it can be loaded (Debian keeps it current),
  // else the copy built into the library.
  static const psl_ctx_t* list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return list;
}

bool same_fields(const JarCookie& a, const JarCookie& b) { return a == b; }

}  // namespace

bool StoredCookie::operator==(const StoredCookie& o) const {
  return name == o.name && value == o.value && secure == o.secure && http_only == o.http_only &&
         origin_url.text() == o.origin_url.text() && domain_attribute == o.domain_attribute &&
         path_attribute == o.path_attribute && expiration == o.expiration;
}

std::string CookieError::text() const {
  switch (kind) {
    case Kind::DomainMismatch: return "Domain mismatch";
    case Kind::InvalidName: return "Invalid cookie name";
    case Kind::InvalidValue: return "Invalid cookie value";
    case Kind::InvalidPath: return "Invalid cookie path";
    case Kind::ParseError: return "Parse error";
    case Kind::NonHttpScheme: return "Non HTTP scheme";
    case Kind::IdnaError: return "IDNA error: " + idna_detail;
    case Kind::NonRelativeScheme: return "Non relative scheme";
    case Kind::PublicSuffix: return "Cookie domain is a public suffix";
  }
  return "";
}

std::string default_cookie_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return "/";
  std::size_t last = path.rfind('/');
  if (last == 0) return "/";
  return std::string(path.substr(0, last));
}

bool cookie_path_matches(std::string_view cookie_path, std::string_view request_path) {
  if (request_path.empty() || request_path.front() != '/') return false;
  if (cookie_path == request_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  return (!cookie_path.empty() && cookie_path.back() == '/') || request_path[cookie_path.size()] == '/';
}

std::variant<StoredCookie, CookieError> stored_cookie_from_set_cookie(const ParsedSetCookie& parsed,
                                                                      const Url& request_url, std::int64_t now) {
  if (!http_scheme(request_url)) return CookieError{CookieError::Kind::NonHttpScheme, {}};
  StoredCookie c;
  c.name = parsed.name;
  c.value = parsed.value;
  if (parsed.domain) {
    std::string_view d = *parsed.domain;
    if (!d.empty() && d.front() == '.') d.remove_prefix(1);
    c.domain_attribute = std::string(d);
  }
  c.path_attribute = parsed.path;
  if (parsed.max_age) {
    std::int64_t age = *parsed.max_age;
    if (age <= 0) {
      c.expiration = CookieExpiration::at(0);
    } else {
      std::int64_t at = now > kMaxCookieExpiry - age ? kMaxCookieExpiry : now + age;
      c.expiration = CookieExpiration::at(std::min(at, kMaxCookieExpiry));
    }
  } else if (parsed.expires) {
    c.expiration = CookieExpiration::at(std::min(*parsed.expires, kMaxCookieExpiry));
  } else {
    c.expiration = CookieExpiration::session_end();
  }
  c.secure = parsed.secure;
  c.http_only = parsed.http_only;
  c.origin_url = request_url;
  return c;
}

bool domain_matches(std::string_view host, const CookieDomain& domain) {
  const std::string& d = domain.text;
  if (host == d) return true;
  if (domain.kind == CookieDomain::Kind::HostOnly) return false;
  return !is_ipv4_literal(host) && !is_ipv6_literal(host) && host.size() > d.size() && host.ends_with(d) &&
         host[host.size() - d.size() - 1] == '.';
}

bool is_public_suffix(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  std::string d(domain);
  return psl_is_public_suffix2(suffix_list(), d.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

std::variant<JarCookie, CookieError> validate_stored_cookie(StoredCookie cookie) {
  using K = CookieError::Kind;
  if (!http_scheme(cookie.origin_url)) return CookieError{K::NonHttpScheme, {}};
  if (!valid_name(cookie.name)) return CookieError{K::InvalidName, {}};
  if (!valid_value(cookie.value)) return CookieError{K::InvalidValue, {}};
  if (cookie.path_attribute && !valid_path_attribute(*cookie.path_attribute)) return CookieError{K::InvalidPath, {}};

  std::optional<CookieDomain> domain;
  if (cookie.domain_attribute) {
    std::string_view trimmed = base::trim_white_space(*cookie.domain_attribute);
    std::string ascii;
    if (!trimmed.empty()) {
      auto converted = idna_to_ascii(trimmed);
      if (!converted) return CookieError{K::IdnaError, converted.error().message()};
      ascii = base::to_ascii_lower(*converted);
    }
    if (!ascii.empty() && ascii != ".") {
      if (ascii.front() == '.') ascii.erase(0, 1);
      domain = CookieDomain{CookieDomain::Kind::Suffix, std::move(ascii)};
      if (!domain_matches(cookie.origin_url.host, *domain)) return CookieError{K::DomainMismatch, {}};
      if (is_public_suffix(domain->text)) return CookieError{K::PublicSuffix, {}};
    }
  }
  if (!domain) {
    if (cookie.origin_url.host.empty()) return CookieError{K::NonRelativeScheme, {}};
    domain = CookieDomain{CookieDomain::Kind::HostOnly, cookie.origin_url.host};
  }

  std::string path;
  if (cookie.path_attribute && !cookie.path_attribute->empty() && cookie.path_attribute->front() == '/') {
    path = *cookie.path_attribute;
  } else {
    path = default_cookie_path(cookie.origin_url.path);
  }
  if (cookie.expiration.kind == CookieExpiration::Kind::AtUtc && cookie.expiration.at_utc > kMaxCookieExpiry) {
    cookie.expiration.at_utc = kMaxCookieExpiry;
  }
  return JarCookie{std::move(cookie), std::move(*domain), std::move(path)};
}

bool insert_cookie(CookieJar& jar, const JarCookie& cookie, std::int64_t now) {
  CookieKey key{cookie.domain.text, cookie.path, cookie.cookie.name};
  auto it = jar.find(key);
  if (!cookie.cookie.expiration.expired(now)) {
    if (it != jar.end() && same_fields(it->second, cookie)) {
      LOG_TRACE(kTarget, "cookie unchanged name={}", cookie.cookie.name);
      return false;
    }
    jar.insert_or_assign(std::move(key), cookie);
    LOG_DEBUG(kTarget, "cookie stored in jar name={}", cookie.cookie.name);
    return true;
  }
  if (it != jar.end()) {
    jar.erase(it);
    LOG_DEBUG(kTarget, "expired cookie removed from jar name={}", cookie.cookie.name);
    return true;
  }
  LOG_TRACE(kTarget, "expired cookie was not in the jar name={}", cookie.cookie.name);
  return false;
}

bool prune_expired_cookies(CookieJar& jar, std::int64_t now) {
  std::size_t pruned = std::erase_if(jar, [now](const auto& e) { return e.second.cookie.expiration.expired(now); });
  if (pruned == 0) return false;
  LOG_DEBUG(kTarget, "pruned expired cookies from the jar pruned={}", pruned);
  return true;
}

bool replace_cookies(CookieJar& jar, const std::vector<JarCookie>& cookies, std::int64_t now) {
  LOG_DEBUG(kTarget, "replacing cookie jar contents cleared={}", jar.size());
  CookieJar previous = std::move(jar);
  jar.clear();
  for (const JarCookie& c : cookies) insert_cookie(jar, c, now);
  return jar != previous;
}

bool cookie_matches_url(const JarCookie& cookie, const Url& url, std::int64_t now) {
  if (cookie.cookie.expiration.expired(now)) return false;
  if (!cookie_path_matches(cookie.path, url.path)) return false;
  if (!domain_matches(url.host, cookie.domain)) return false;
  return !cookie.cookie.secure || url.scheme == "https";
}

std::vector<std::reference_wrapper<const JarCookie>> cookies_for_url(const CookieJar& jar, const Url& url,
                                                                     std::int64_t now) {
  std::vector<std::reference_wrapper<const JarCookie>> out;
  for (const auto& [key, cookie] : jar) {
    if (cookie_matches_url(cookie, url, now)) out.push_back(std::cref(cookie));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const JarCookie& a, const JarCookie& b) { return a.path.size() > b.path.size(); });
  return out;
}

std::vector<StoredCookie> persistent_snapshot(const CookieJar& jar, std::int64_t now) {
  std::vector<StoredCookie> out;
  for (const auto& [key, cookie] : jar) {
    const CookieExpiration& e = cookie.cookie.expiration;
    if (e.kind == CookieExpiration::Kind::AtUtc && e.at_utc > now) out.push_back(cookie.cookie);
  }
  return out;
}

}  // namespace tavik
