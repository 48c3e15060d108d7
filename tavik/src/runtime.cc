#include "tavik/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>

namespace tavik {

std::uint64_t runtime_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::min(static_cast<std::uint64_t>(ns), kMax);
}

boost::asio::awaitable<void> runtime_sleep(Duration d) {
  constexpr Duration kCap = std::chrono::seconds(946080000);
  if (d > kCap) d = kCap;
  if (d < Duration::zero()) d = Duration::zero();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(d);
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable_t<>{}));
  (void)ec;
}

}  // namespace tavik
