#include "tavik/common/sender/cookie_sender.h"

namespace tavik {

HttpReq JarCookieSender::inject_jar_cookies(const Url& cookie_url, HttpReq req) {
  return tavik::inject_jar_cookies(*store_, cookie_url, std::move(req));
}

boost::asio::awaitable<void> JarCookieSender::store_response_cookies(const Url& cookie_url, const HttpRes& res) {
  std::vector<Header> headers = res.headers;
  tavik::store_response_cookies(*store_, cookie_url, headers);
  co_return;
}

}  // namespace tavik
