// Waiting for a set of coroutines that run side by side.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/sync.h"

namespace base {

namespace detail {

// One task of a join: it runs on a strand of its own, where its stop is
// delivered and where it ends, so that a stop never meets the task's end
// on another thread.
struct JoinTask {
  explicit JoinTask(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // touched on the strand only
  bool ended = false;                // likewise
};

struct JoinState {
  explicit JoinState(asio::any_io_executor on) : executor(std::move(on)) {}
  asio::any_io_executor executor;
  std::mutex mutex;
  std::size_t left = 0;
  std::exception_ptr first_exception;
  Waker waker;
  std::vector<std::unique_ptr<JoinTask>> tasks;

  // Stops every task still running at its current wait; from any thread.
  // The stop itself is one post: it is called from the caller's
  // cancellation slot, which the caller's resumption (on another worker,
  // once the stopped tasks have ended) clears, so nothing of the slot's
  // handler may be touched once the tasks can be reached.
  static void stop(const std::shared_ptr<JoinState>& self, asio::cancellation_type type) {
    asio::any_io_executor on = self->executor;
    asio::post(on, [state = self, type] {
      for (std::size_t i = 0; i < state->tasks.size(); ++i) {
        asio::post(state->tasks[i]->strand, [state, i, type] {
          JoinTask& task = *state->tasks[i];
          if (!task.ended) task.signal.emit(type);
        });
      }
    });
  }
};

}  // namespace detail

// Starts every task on `executor` at once and returns when the last one has
// ended; the first exception any of them threw is then rethrown. A task that
// ends at once, on any thread, is fine: the count and the waiting caller are
// kept under one lock.
//
// A stop of the caller (a cancellation, as a lost race gives) is handed to
// every task still running, and the join still waits for them all to end:
// the tasks may use what the caller holds. A task stopped so ends with the
// exception of its stopped wait, which the join then rethrows. A caller
// stopped before the join (and throwing when stopped, asio's default)
// starts nothing and gets that exception at once.
// Each task runs on a strand of its own over `executor` (when `executor` is
// a strand, the tasks are still serialized by it).
template <class Executor>
asio::awaitable<void> join_all(Executor executor, std::vector<asio::awaitable<void>> tasks) {
  if (tasks.empty()) co_return;
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  if (throws && cancellation.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  auto state = std::make_shared<detail::JoinState>(asio::any_io_executor(executor));
  state->left = tasks.size();
  state->tasks.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    state->tasks.push_back(std::make_unique<detail::JoinTask>(state->executor));
  }
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    detail::JoinTask& task = *state->tasks[i];
    asio::co_spawn(task.strand, std::move(tasks[i]),
                   asio::bind_cancellation_slot(task.signal.slot(), [state, i](std::exception_ptr error) {
                     state->tasks[i]->ended = true;  // on the task's strand
                     detail::Waker wake;
                     {
                       std::lock_guard lock(state->mutex);
                       if (error && !state->first_exception) state->first_exception = error;
                       if (--state->left == 0) wake = std::move(state->waker);
                     }
                     if (wake) wake();
                   }));
  }
  // The wait ends only when every task has: a stop of the caller must not
  // end it early, so it does not throw here but is handed on to the tasks.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto wait = asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [state, cancellation](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([state](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) detail::JoinState::stop(state, type);
          });
        }
        // A stop that came while the tasks were being started.
        if (const auto type = cancellation.cancelled(); type != asio::cancellation_type::none) {
          detail::JoinState::stop(state, type);
        }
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
  // The stop handed to the caller's slot is of no use now.
  cancellation.slot().clear();
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (state->first_exception) std::rethrow_exception(state->first_exception);
}

}  // namespace base
