#include "tavik/cookie_store/persister.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <tuple>

namespace tavik {

namespace {

// The stored form, read and written through the record rules.
struct WireCookie {
  std::string name;
  std::string value;
  bool secure = false;
  bool http_only = false;
  Url origin_url;
  std::optional<std::string> domain_attribute;
  std::optional<std::string> path_attribute;
  CookieExpiration expiration;

  static auto json_record() {
    using namespace base::json;
    return record<WireCookie>("StoredCookie", field("name", &WireCookie::name), field("value", &WireCookie::value),
                              field("secure", &WireCookie::secure), field("http_only", &WireCookie::http_only),
                              field("origin_url", &WireCookie::origin_url),
                              field("domain_attribute", &WireCookie::domain_attribute),
                              field("path_attribute", &WireCookie::path_attribute),
                              field("expiration", &WireCookie::expiration));
  }
};

}  // namespace

bool cookie_snapshots_differ(const std::vector<StoredCookie>& previous, const std::vector<StoredCookie>& next,
                             std::int64_t now) {
  if (previous.size() != next.size()) return true;
  for (std::size_t i = 0; i < previous.size(); ++i) {
    const StoredCookie& p = previous[i];
    const StoredCookie& n = next[i];
    if (p.name != n.name || p.value != n.value || p.secure != n.secure || p.http_only != n.http_only ||
        p.domain_attribute != n.domain_attribute || p.path_attribute != n.path_attribute) {
      return true;
    }
    if (p.expiration.kind != n.expiration.kind) return true;
    if (p.expiration.kind == CookieExpiration::Kind::AtUtc) {
      // Remaining lifetimes, in 128 bits so that no pair of times overflows.
      __int128 before = static_cast<__int128>(p.expiration.at_utc) - now;
      __int128 after = static_cast<__int128>(n.expiration.at_utc) - now;
      if (2 * before < after) return true;
    }
  }
  return false;
}

void sort_cookie_snapshot(std::vector<StoredCookie>& snapshot) {
  std::stable_sort(snapshot.begin(), snapshot.end(), [](const StoredCookie& a, const StoredCookie& b) {
    return std::tie(a.name, a.value, a.secure, a.http_only, a.domain_attribute, a.path_attribute) <
           std::tie(b.name, b.value, b.secure, b.http_only, b.domain_attribute, b.path_attribute);
  });
}

std::int64_t unix_now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : s;
}

}  // namespace tavik

namespace base::json {

Result<tavik::CookieExpiration> Codec<tavik::CookieExpiration>::read(Reader& r) {
  static constexpr std::array<Variant, 2> kVariants = {{{"at_utc", true}, {"session_end", false}}};
  return read_variant<tavik::CookieExpiration>(
      r, kVariants, [](std::size_t i, Reader* rr) -> Result<tavik::CookieExpiration> {
        if (i == 1) return tavik::CookieExpiration::session_end();
        auto t = rr->read_integer<std::int64_t>();
        if (!t) return std::unexpected(std::move(t.error()));
        return tavik::CookieExpiration::at(*t);
      });
}

void Codec<tavik::CookieExpiration>::write(Writer& w, const tavik::CookieExpiration& v) {
  if (v.is_session_end()) {
    write_unit_variant(w, "session_end");
  } else {
    write_variant(w, "at_utc", [&](Writer& ww) { ww.integer(v.at_utc); });
  }
}

Result<tavik::Url> Codec<tavik::Url>::read(Reader& r) {
  auto text = r.read_string();
  if (!text) return std::unexpected(std::move(text.error()));
  auto url = tavik::parse_url(*text);
  if (!url) return std::unexpected(r.error_here(url.error().message()));
  return std::move(*url);
}

Result<tavik::StoredCookie> Codec<tavik::StoredCookie>::read(Reader& r) {
  auto w = read_record<tavik::WireCookie>(r);
  if (!w) return std::unexpected(std::move(w.error()));
  return tavik::StoredCookie{std::move(w->name),
                             std::move(w->value),
                             w->secure,
                             w->http_only,
                             std::move(w->origin_url),
                             std::move(w->domain_attribute),
                             std::move(w->path_attribute),
                             w->expiration};
}

void Codec<tavik::StoredCookie>::write(Writer& w, const tavik::StoredCookie& v) {
  tavik::WireCookie wire{v.name,           v.value, v.secure, v.http_only, v.origin_url, v.domain_attribute,
                         v.path_attribute, v.expiration};
  write_record(w, wire);
}

}  // namespace base::json
