// Keeping cookies beyond one run: the stored form of a cookie, the interface
// through which the application keeps them, and the change test that decides
// whether a new snapshot is worth a write.
//
// Stored form of one cookie, compact, keys in this order:
//   {"name":"n","value":"v","secure":false,"http_only":true,
//    "origin_url":"https://host/path?q","domain_attribute":null,
//    "path_attribute":"/","expiration":{"at_utc":1700000000}}
// "expiration" is the string "session_end" or {"at_utc": <i64>} (the object
// {"session_end": null} reads too). When reading, keys may come in any order,
// unknown keys are skipped, "domain_attribute" and "path_attribute" may be
// missing, and the array of the eight values in this order is accepted.
// "origin_url" must be a URL. One bad cookie fails the whole list.
#pragma once

#include <cstdint>
#include <vector>

#include "base/json.h"
#include "tavik/cookie_store/cookie.h"

namespace tavik {

// Implemented by the application. `store_cookies` is never called twice at
// once; neither operation reports a failure.
class CookiePersister {
 public:
  virtual ~CookiePersister() = default;
  // The stored cookies (empty when none); called once, when the client is built.
  virtual std::vector<StoredCookie> load_cookies() = 0;
  // Keeps a snapshot of the jar's persistent cookies.
  virtual void store_cookies(std::vector<StoredCookie> snapshot) = 0;
};

// Whether a snapshot differs enough from the one last written to write it:
// another length, any field but the origin URL and the expiry different, an
// expiry kind changed, or a remaining lifetime more than doubled. Both lists
// are in the same order (see `sort_cookie_snapshot`).
bool cookie_snapshots_differ(const std::vector<StoredCookie>& previous, const std::vector<StoredCookie>& next,
                             std::int64_t now);

// Sorts stably by name, value, secure, http_only, domain_attribute and
// path_attribute (absent first), the order in which snapshots are compared.
void sort_cookie_snapshot(std::vector<StoredCookie>& snapshot);

// Seconds since the Unix epoch from the system clock, 0 before the epoch.
std::int64_t unix_now_seconds();

}  // namespace tavik

namespace base::json {

template <>
struct Codec<tavik::CookieExpiration> {
  static Result<tavik::CookieExpiration> read(Reader& r);
  static void write(Writer& w, const tavik::CookieExpiration& v);
};

template <>
struct Codec<tavik::Url> {
  static Result<tavik::Url> read(Reader& r);
  static void write(Writer& w, const tavik::Url& v) { w.string(v.text()); }
};

template <>
struct Codec<tavik::StoredCookie> {
  static Result<tavik::StoredCookie> read(Reader& r);
  static void write(Writer& w, const tavik::StoredCookie& v);
};

}  // namespace base::json
