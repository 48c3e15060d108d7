#include "tavik/cookie_store/shared_cookie_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/text.h"
#include "fatal.h"
#include "tavik/cookie_store/set_cookie.h"
#include "tavik/transport/http/req.h"

namespace tavik {

namespace {

constexpr std::string_view kStoreTarget = "tavik::cookie_store::shared_cookie_store";
constexpr std::string_view kPersistTarget = "tavik::cookie_store::persister";

// Names only: cookie values never reach the log.
std::string name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out + "]";
}

// The request URL without its query, which may carry values.
std::string url_for_log(const Url& url) {
  std::string out = url.scheme + "://" + url.host;
  if (url.port) out += fmt::format(":{}", *url.port);
  return out + url.path;
}

// Visible ASCII and tab only.
bool well_formed_header_text(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

std::int64_t runtime_now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : s;
}

SharedCookieStore::SharedCookieStore(CookieJar initial, std::shared_ptr<CookiePersister> persister,
                                     CookieClock clock)
    : current_(std::make_shared<const CookieJar>(std::move(initial))),
      persister_(std::move(persister)),
      clock_(std::move(clock)) {}

std::shared_ptr<SharedCookieStore> SharedCookieStore::hydrate(std::shared_ptr<CookiePersister> persister,
                                                              CookieClock clock) {
  CookieJar jar = hydrate_cookie_store(*persister, clock());
  return std::make_shared<SharedCookieStore>(std::move(jar), std::move(persister), std::move(clock));
}

bool SharedCookieStore::update_jar(std::int64_t now, const std::function<bool(CookieJar&, std::int64_t)>& change) {
  std::shared_ptr<const CookieJar> seen = current_.load();
  for (;;) {
    auto copy = std::make_shared<CookieJar>(*seen);
    bool changed = change(*copy, now);
    changed = prune_expired_cookies(*copy, now) || changed;
    std::shared_ptr<const CookieJar> published = std::move(copy);
    if (current_.compare_exchange_strong(seen, published)) return changed;
    // Another writer published first; `seen` now holds its jar.
  }
}

void SharedCookieStore::persist_cookies(std::int64_t now) {
  if (requests_.fetch_add(1) != 0) return;  // the running cycle stores a newer snapshot
  std::uint64_t seen = 1;
  try {
    for (;;) {
      std::vector<StoredCookie> snapshot = persistent_snapshot(*jar(), now);
      LOG_TRACE(kPersistTarget, "handing cookie snapshot to the store persistent={}", snapshot.size());
      std::unique_lock lock(store_lock_, std::try_to_lock);
      if (!lock.owns_lock()) detail::fatal("only the owner of `requests` locks the store");
      persister_->store_cookies(std::move(snapshot));
      lock.unlock();
      std::uint64_t expected = seen;
      if (requests_.compare_exchange_strong(expected, 0)) return;
      seen = expected;
    }
  } catch (...) {
    requests_.store(0);
    throw;
  }
}

std::optional<JarCookie> load_stored_cookie(StoredCookie cookie) {
  auto checked = validate_stored_cookie(std::move(cookie));
  if (auto* e = std::get_if<CookieError>(&checked)) {
    LOG_WARN(kStoreTarget, "stored cookie ignored error={}", e->text());
    return std::nullopt;
  }
  return std::move(std::get<JarCookie>(checked));
}

CookieJar hydrate_cookie_store(CookiePersister& persister, std::int64_t now) {
  std::vector<StoredCookie> list = persister.load_cookies();
  std::vector<JarCookie> passed;
  for (StoredCookie& c : list) {
    if (c.expiration.is_session_end()) {
      LOG_DEBUG(kStoreTarget, "dropping persisted session cookie name={}", c.name);
      continue;
    }
    if (c.expiration.expired(now)) {
      LOG_DEBUG(kStoreTarget, "dropping expired stored cookie name={}", c.name);
      continue;
    }
    if (auto jc = load_stored_cookie(std::move(c))) passed.push_back(std::move(*jc));
  }
  LOG_DEBUG(kStoreTarget, "cookie jar hydrated from store hydrated={}", passed.size());
  CookieJar jar;
  for (const JarCookie& c : passed) insert_cookie(jar, c, now);
  return jar;
}

HttpReq inject_jar_cookies(SharedCookieStore& store, const Url& url, HttpReq req) {
  std::int64_t now = store.now();
  std::shared_ptr<const CookieJar> jar = store.jar();
  std::vector<CookiePair> pairs;
  std::vector<std::string> names;
  for (const JarCookie& c : cookies_for_url(*jar, url, now)) {
    pairs.push_back({c.cookie.name, c.cookie.value});
    names.push_back(c.cookie.name);
  }

  const CookiePair* session_id = nullptr;
  for (const CookiePair& p : pairs) {
    if (base::equals_ignore_ascii_case(p.name, "session-id")) {
      session_id = &p;
      break;
    }
  }
  if (session_id != nullptr) {
    LOG_DEBUG(kStoreTarget, "relaying Session-Id via the X-Qz-Session-Id header domain={}", url.host);
    std::erase_if(req.headers,
                  [](const Header& h) { return base::equals_ignore_ascii_case(h.name, "x-qz-session-id"); });
    req.headers.push_back({"x-qz-session-id", session_id->value});
  } else {
    LOG_TRACE(kStoreTarget, "no Session-Id in the jar for this url domain={}", url.host);
  }

  if (!pairs.empty()) {
    LOG_DEBUG(kStoreTarget, "injecting jar cookies into request domain={} matched={} names={}", url.host,
              pairs.size(), name_list(names));
  } else {
    LOG_TRACE(kStoreTarget, "no jar cookies match this url domain={}", url.host);
  }
  // Caller cookies named like a jar cookie (any case) give way to the jar.
  return merge_jar_cookies(std::move(req), std::move(pairs), names);
}

namespace {

void persist_if_changed(SharedCookieStore& store, bool changed) {
  if (changed) {
    LOG_DEBUG(kStoreTarget, "cookie jar changed, persisting");
    store.persist_cookies(store.now());
  } else {
    LOG_TRACE(kStoreTarget, "cookie jar unchanged, skipping persist");
  }
}

}  // namespace

void store_response_cookies(SharedCookieStore& store, const Url& url, std::vector<Header>& headers) {
  bool any = std::any_of(headers.begin(), headers.end(),
                         [](const Header& h) { return base::equals_ignore_ascii_case(h.name, "set-cookie"); });
  if (!any) return;
  std::vector<std::string> values;
  std::vector<Header> kept;
  for (Header& h : headers) {
    if (base::equals_ignore_ascii_case(h.name, "set-cookie")) {
      values.push_back(std::move(h.value));
    } else {
      kept.push_back(std::move(h));
    }
  }
  headers = std::move(kept);
  std::int64_t now = store.now();

  std::vector<std::string> malformed;
  std::vector<JarCookie> captured;
  std::vector<std::string> names;
  for (std::string& v : values) {
    std::optional<ParsedSetCookie> parsed;
    if (well_formed_header_text(v)) parsed = parse_set_cookie(v);
    if (!parsed) {
      LOG_TRACE(kStoreTarget, "malformed Set-Cookie passed through to caller");
      malformed.push_back(std::move(v));
      continue;
    }
    auto stored = stored_cookie_from_set_cookie(*parsed, url, now);
    if (auto* e = std::get_if<CookieError>(&stored)) {
      LOG_DEBUG(kStoreTarget, "Set-Cookie rejected and dropped error={}", e->text());
      continue;
    }
    auto checked = validate_stored_cookie(std::move(std::get<StoredCookie>(stored)));
    if (auto* e = std::get_if<CookieError>(&checked)) {
      LOG_DEBUG(kStoreTarget, "Set-Cookie rejected and dropped error={}", e->text());
      continue;
    }
    names.push_back(std::get<JarCookie>(checked).cookie.name);
    captured.push_back(std::move(std::get<JarCookie>(checked)));
  }
  LOG_DEBUG(kStoreTarget, "extracted Set-Cookie from response url={} captured={} malformed={} names={}",
            url_for_log(url),
            captured.size(), malformed.size(), name_list(names));

  bool changed = store.update_jar(now, [&](CookieJar& jar, std::int64_t at) {
    bool inserted = false;
    for (const JarCookie& c : captured) inserted = insert_cookie(jar, c, at) || inserted;
    return inserted;
  });
  persist_if_changed(store, changed);

  for (std::string& v : malformed) headers.push_back({"set-cookie", std::move(v)});
}

void replace_jar_cookies(SharedCookieStore& store, const std::vector<JarCookie>& cookies) {
  bool changed =
      store.update_jar(store.now(), [&](CookieJar& jar, std::int64_t at) { return replace_cookies(jar, cookies, at); });
  persist_if_changed(store, changed);
}

}  // namespace tavik
