// Waiting for a set of coroutines that run side by side.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/strand_task.h"
#include "base/sync.h"

namespace base {

namespace detail {

struct JoinState {
  std::mutex mutex;
  std::size_t left = 0;
  std::exception_ptr first_exception;
  Waker waker;
  // Made before any task starts and not changed after.
  std::vector<std::shared_ptr<StrandTask>> tasks;

  // Stops every task still running at its current wait; from any thread.
  void stop(asio::cancellation_type type) const {
    for (const auto& task : tasks) StrandTask::stop(task, type);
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
//
// Each task is a strand task (base/strand_task.h) over `executor`: tasks
// given a strand are serialized by it, and tasks meant to run in parallel
// are given `parallel_executor` of the caller's executor (the overload
// below), since the caller's own executor is a strand. The caller resumes
// on its own executor, so the stop its slot hands on is never emitted while
// the caller resumes; a caller off a strand stops the program in the debug
// and test builds (base/strand_task.h).
template <class Executor>
asio::awaitable<void> join_all(Executor executor, std::vector<asio::awaitable<void>> tasks) {
  if constexpr (kCheckCallerOnStrand) expect_caller_on_strand(co_await asio::this_coro::executor, "base::join_all");
  if (tasks.empty()) co_return;
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  if (throws && cancellation.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  auto state = std::make_shared<detail::JoinState>();
  state->left = tasks.size();
  state->tasks.reserve(tasks.size());
  const asio::any_io_executor on(executor);
  for (std::size_t i = 0; i < tasks.size(); ++i) state->tasks.push_back(std::make_shared<StrandTask>(on));
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    StrandTask::start(state->tasks[i], std::move(tasks[i]), [state](std::exception_ptr error) {
      detail::Waker wake;
      {
        std::lock_guard lock(state->mutex);
        if (error && !state->first_exception) state->first_exception = error;
        if (--state->left == 0) wake = std::move(state->waker);
      }
      if (wake) wake();
    });
  }
  // The wait ends only when every task has: a stop of the caller must not
  // end it early, so it does not throw here but is handed on to the tasks.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto wait = asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [state, cancellation](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([state](asio::cancellation_type type) {
            // Emitted on the caller's strand, where the caller's resumption
            // (which clears this handler) runs too, so the two never overlap:
            // a caller off a strand is stopped above, in the debug and test
            // builds. The state is held by a copy of its own all the same, so
            // the stop never rests on the handler's capture.
            const std::shared_ptr<detail::JoinState> held = state;
            if (type != asio::cancellation_type::none) held->stop(type);
          });
        }
        // A stop that came while the tasks were being started.
        if (const auto type = cancellation.cancelled(); type != asio::cancellation_type::none) state->stop(type);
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

// The same with every task on a strand of its own beside the caller (over
// `parallel_executor` of the caller's executor): the tasks run in parallel
// with one another and with the caller.
inline asio::awaitable<void> join_all(std::vector<asio::awaitable<void>> tasks) {
  co_await join_all(parallel_executor(co_await asio::this_coro::executor), std::move(tasks));
}

}  // namespace base
