// The client's one cookie store, shared by all of its tasks.
//
// The current jar is immutable once published and held by reference count:
// readers take it without a lock; writers change a private copy and publish
// it by compare-and-swap, starting again from the newer jar when another
// writer was first, so no change is lost. A change that alters the jar is
// persisted through the application's `CookiePersister`; persist requests
// that arrive while a snapshot is being stored are coalesced into one more
// round by the cycle's owner.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tavik/client/request.h"
#include "tavik/cookie_store/cookie.h"
#include "tavik/cookie_store/persister.h"

namespace tavik {

// Whole Unix seconds of the runtime clock.
using CookieClock = std::function<std::int64_t()>;
// Whole seconds of the wall clock since the Unix epoch (0 before it).
std::int64_t runtime_now_seconds();

class SharedCookieStore {
 public:
  SharedCookieStore(CookieJar initial, std::shared_ptr<CookiePersister> persister,
                    CookieClock clock = runtime_now_seconds);
  // The first jar from the persister's cookies (see `hydrate_cookie_store`).
  static std::shared_ptr<SharedCookieStore> hydrate(std::shared_ptr<CookiePersister> persister,
                                                    CookieClock clock = runtime_now_seconds);

  // The current jar; it never changes once taken.
  std::shared_ptr<const CookieJar> jar() const { return current_.load(); }
  std::int64_t now() const { return clock_(); }

  // Applies `change` to a private copy of the jar, prunes the cookies expired
  // at `now`, and publishes the copy; the flag of the published attempt is
  // the result.
  bool update_jar(std::int64_t now, const std::function<bool(CookieJar&, std::int64_t now)>& change);

  // Stores the jar's persistent cookies through the persister, coalescing
  // concurrent requests; returns at once when another caller owns the cycle.
  void persist_cookies(std::int64_t now);

 private:
  std::atomic<std::shared_ptr<const CookieJar>> current_;
  std::shared_ptr<CookiePersister> persister_;
  CookieClock clock_;
  std::atomic<std::uint64_t> requests_{0};
  std::mutex store_lock_;
};

// The first jar: stored session cookies and expired cookies are dropped, the
// others validated (failures dropped with a warning) and inserted in order.
CookieJar hydrate_cookie_store(CookiePersister& persister, std::int64_t now);
// Validates one stored cookie, logging why it is dropped.
std::optional<JarCookie> load_stored_cookie(StoredCookie cookie);

// Before a request goes out: the jar's cookies for `url` in the cookie
// header (the jar wins over caller cookies of the same name) and the jar's
// Session-Id cookie relayed in "x-qz-session-id".
HttpReq inject_jar_cookies(SharedCookieStore& store, const Url& url, HttpReq req);

// After an answer arrives: every Set-Cookie header is taken out; accepted
// cookies go into the jar (persisted when it changed), refused ones are
// dropped, and malformed ones are put back at the end, in their order.
void store_response_cookies(SharedCookieStore& store, const Url& url, std::vector<Header>& headers);

// Replaces the jar's contents (logout empties it) and persists a change.
void replace_jar_cookies(SharedCookieStore& store, const std::vector<JarCookie>& cookies);

}  // namespace tavik
