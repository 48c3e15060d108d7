// Racing an operation against a timer, abandoning the operation when the
// timer wins.
//
// The operation runs as a task of its own; the caller resumes with the first
// outcome. A task that loses keeps running until its next wait notices that
// its time is up, then ends on its own; nothing it produces is looked at.
// Everything the task uses must therefore be owned by it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "tavik/common/policy.h"

namespace tavik::detail {

template <class T>
struct RaceState {
  std::mutex mutex;
  std::optional<std::optional<T>> outcome;  // set once; the inner none means "timed out"
  std::move_only_function<void()> resume;

  void finish(std::optional<T> value) {
    std::move_only_function<void()> r;
    {
      std::lock_guard lock(mutex);
      if (outcome) return;
      outcome.emplace(std::move(value));
      r = std::move(resume);
    }
    if (r) r();
  }
};


// The task's outcome, or nothing when `limit` passed first.
template <class T>
boost::asio::awaitable<std::optional<T>> race_with_timer(boost::asio::awaitable<T> task, Duration limit) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<RaceState<T>>();
  // The task's outcome arrives through a plain completion handler (the
  // outcome type must be default-constructible for that).
  asio::co_spawn(executor, std::move(task), [state](std::exception_ptr error, T value) {
    if (!error) state->finish(std::move(value));
  });
  asio::steady_timer timer(executor);
  // Timers are cut at 30 years (946080000 s), far beyond any time limit.
  timer.expires_after(std::min<Duration>(limit, std::chrono::seconds(946080000)));
  timer.async_wait([state](const boost::system::error_code& ec) {
    if (!ec) state->finish(std::nullopt);
  });
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [s = state.get()](auto handler) {
        auto resume = [h = std::move(handler)]() mutable {
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, std::move(h));
        };
        std::unique_lock lock(s->mutex);
        if (s->outcome) {
          lock.unlock();
          resume();
          return;
        }
        s->resume = std::move(resume);
      },
      asio::use_awaitable);
  timer.cancel();
  std::lock_guard lock(state->mutex);
  co_return std::move(*state->outcome);
}

}  // namespace tavik::detail
