// Waiting for a set of coroutines that run side by side.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/sync.h"

namespace base {

namespace detail {
struct JoinState {
  std::mutex mutex;
  std::size_t left = 0;
  std::exception_ptr first_exception;
  Waker waker;
};
}  // namespace detail

// Starts every task on `executor` at once and returns when the last one has
// ended; the first exception any of them threw is then rethrown. A task that
// ends at once, on any thread, is fine: the count and the waiting caller are
// kept under one lock.
template <class Executor>
asio::awaitable<void> join_all(Executor executor, std::vector<asio::awaitable<void>> tasks) {
  if (tasks.empty()) co_return;
  auto state = std::make_shared<detail::JoinState>();
  state->left = tasks.size();
  for (auto& task : tasks) {
    asio::co_spawn(executor, std::move(task), [state](std::exception_ptr error) {
      detail::Waker wake;
      {
        std::lock_guard lock(state->mutex);
        if (error && !state->first_exception) state->first_exception = error;
        if (--state->left == 0) wake = std::move(state->waker);
      }
      if (wake) wake();
    });
  }
  auto wait = asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [state](auto handler) {
        std::unique_lock lock(state->mutex);
        if (state->left != 0) {
          state->waker = detail::make_waker(std::move(handler));
          return;
        }
        lock.unlock();
        detail::make_waker(std::move(handler))();
      },
      asio::use_awaitable);
  co_await std::move(wait);
  if (state->first_exception) std::rethrow_exception(state->first_exception);
}

}  // namespace base
