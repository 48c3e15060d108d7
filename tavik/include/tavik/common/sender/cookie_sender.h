// The cookie step of the transport's send loop, over the client's shared
// cookie store: the jar's cookies and the Session-Id relay before each
// attempt, the answer's Set-Cookie headers into the jar after it.
#pragma once

#include <memory>

#include "tavik/client/client.h"
#include "tavik/cookie_store/shared_cookie_store.h"

namespace tavik {

class JarCookieSender final : public CookieSender {
 public:
  explicit JarCookieSender(std::shared_ptr<SharedCookieStore> store) : store_(std::move(store)) {}

  HttpReq inject_jar_cookies(const Url& cookie_url, HttpReq req) override;
  // The loop hands the answer over read-only, so its Set-Cookie headers stay
  // in it; the jar takes what it accepts from a copy of them.
  boost::asio::awaitable<void> store_response_cookies(const Url& cookie_url, const HttpRes& res) override;

  const std::shared_ptr<SharedCookieStore>& store() const { return store_; }

 private:
  std::shared_ptr<SharedCookieStore> store_;
};

}  // namespace tavik
