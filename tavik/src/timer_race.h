// Racing a task against a timer; whichever loses is cancelled.
//
// The task runs as a coroutine on a strand of its own (base/strand_task.h
// says why); the caller resumes with the first
// outcome. When the timer wins, the task is told to stop: its current wait
// is cancelled and it ends there, its result unseen, while the caller goes on
// at once without waiting for it to unwind; everything the task uses must
// therefore be owned by it. An exception that ends the task before the timer
// fires comes out of the race. A cancellation of the caller (a lost race of
// its own, a stop) stops the task the same way and ends the caller's wait
// with operation_aborted, so that nothing waits for a slow answer.
#pragma once

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "tavik/common/policy.h"
#include "base/strand_task.h"

namespace tavik::detail {

template <class T>
struct TimerRaceState {
  std::mutex mutex;
  bool finished = false;     // set once, by the first outcome
  bool cancelled = false;    // the caller was cancelled first
  std::optional<T> value;    // the task's result; none when the timer won
  std::exception_ptr error;  // what ended the task, when it threw
  std::move_only_function<void()> resume;

  void finish(std::optional<T> v, std::exception_ptr e, bool by_cancellation = false) {
    std::move_only_function<void()> r;
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      finished = true;
      cancelled = by_cancellation;
      value = std::move(v);
      error = std::move(e);
      r = std::move(resume);
    }
    if (r) r();
  }
};

// The task's outcome, or nothing when `limit` passed first (the task is then
// cancelled). Rethrows the task's exception.
template <class T>
boost::asio::awaitable<std::optional<T>> race_with_timer(boost::asio::awaitable<T> task, Duration limit) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<TimerRaceState<T>>();
  // The task runs on a strand of its own and is stopped there (the outcome
  // type must be default-constructible for its plain completion handler).
  auto running = base::spawn_on_strand(executor, std::move(task), [state](std::exception_ptr error, T value) {
    if (error) {
      state->finish(std::nullopt, error);
    } else {
      state->finish(std::move(value), nullptr);
    }
  });
  asio::steady_timer timer(executor);
  // Timers are cut at 30 years (946080000 s), far beyond any time limit.
  timer.expires_after(std::min<Duration>(limit, std::chrono::seconds(946080000)));
  timer.async_wait([state](const boost::system::error_code& ec) {
    if (!ec) state->finish(std::nullopt, nullptr);
  });
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      // Plain pointers only: g++ 12 may destroy this temporary twice. The
      // frame keeps the state alive while the wait is pending, and the slot
      // is cleared before the frame can end.
      [s = state.get()](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([s](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) s->finish(std::nullopt, nullptr, true);
          });
        }
        auto resume = [h = std::move(handler)]() mutable {
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, std::move(h));
        };
        std::unique_lock lock(s->mutex);
        if (s->finished) {
          lock.unlock();
          resume();
          return;
        }
        s->resume = std::move(resume);
      },
      asio::use_awaitable);
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  cancellation.slot().clear();
  timer.cancel();
  std::optional<T> value;
  std::exception_ptr error;
  bool cancelled = false;
  {
    std::lock_guard lock(state->mutex);
    value = std::move(state->value);
    error = state->error;
    cancelled = state->cancelled;
  }
  if (error) std::rethrow_exception(error);
  if (!value) base::StrandTask::stop(running);  // the timer or a cancellation won
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  co_return value;
}

}  // namespace tavik::detail
