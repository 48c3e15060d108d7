// Small coroutine tools of the transport: completion tokens, sleeps, a
// cancellable wake-up signal and a cancellable exclusive slot.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "tavik/common/policy.h"

namespace tavik::detail {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Sleeps for `d` on the current coroutine's executor (cancellable).
inline asio::awaitable<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(d));
  co_await timer.async_wait(use_tuple);
}

inline asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(t);
  co_await timer.async_wait(use_tuple);
}

// A level-less wake-up: `notify` from any thread wakes one `wait` (or the
// next one, when nobody waits). `close` wakes every waiter for good. A waiter
// never resumes inside the caller (which may hold a lock the waiter takes
// next): the channel posts the waiter's completion to the waiter's own
// executor. On a thread that runs the executor, `notify` hands the wake-up
// over at once, in one step; from elsewhere it is posted, because once the
// context has shut down the channel still says a waiter is there after
// dropping it, and a send then would complete a receive that is gone. `close`
// is posted.
class Signal {
 public:
  using Channel = asio::experimental::concurrent_channel<void(error_code)>;
  explicit Signal(asio::any_io_executor ex) : ex_(ex), channel_(std::make_shared<Channel>(ex, 1)) {}
  void notify() {
    asio::dispatch(ex_, [c = channel_] { c->try_send(error_code{}); });
  }
  void close() {
    asio::post(ex_, [c = channel_] { c->close(); });
  }
  // Returns false once the signal is closed, or when the wait was cancelled.
  asio::awaitable<bool> wait() {
    auto c = channel_;
    auto [ec] = co_await c->async_receive(use_tuple);
    co_return !ec;
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<Channel> channel_;
};

// An exclusive slot whose waiting can be cancelled (a waiter dropped by a
// race gives up its place): a channel holding one token.
class ExclusiveSlot {
 public:
  explicit ExclusiveSlot(asio::any_io_executor ex) : channel_(ex, 1) { channel_.try_send(error_code{}); }
  bool try_lock() {
    return channel_.try_receive([](error_code) {});
  }
  asio::awaitable<bool> lock() {
    auto [ec] = co_await channel_.async_receive(use_tuple);
    co_return !ec;
  }
  void unlock() { channel_.try_send(error_code{}); }

 private:
  asio::experimental::concurrent_channel<void(error_code)> channel_;
};

}  // namespace tavik::detail
