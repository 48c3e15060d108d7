// A task on a strand of its own that can be told to stop from any thread.
//
// Asio's cancellation is not thread-safe: a signal must be emitted where the
// operation it cancels runs, and a cancellation that has to cross to another
// executor must not outlive what it points at. co_spawn's own forwarding
// does cross with a plain pointer to the spawned task's signal: a caller on
// the workers that cancels a task spawned on a strand posts that pointer to
// the strand, and when the task completes first, the pointer is read after
// the signal is freed. So every task raced or awaited across executors here
// runs on a strand whose signal is owned by a shared state, and a stop is a
// post to that strand that finds the task still running or does nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace tavik::detail {

// A task that runs on a strand of its own and can be told to stop.
class StrandTask {
 public:
  explicit StrandTask(const boost::asio::any_io_executor& executor) : strand_(boost::asio::make_strand(executor)) {}

  // Starts `task` on the strand; `on_end(exception, value)` runs there when
  // it ends (the value is default-constructed when it threw). The task is
  // spawned from the strand itself, so that it is tied to the signal where
  // every stop runs, and nothing of the caller is touched once it may end.
  template <class T, class OnEnd>
  static void start(const std::shared_ptr<StrandTask>& self, boost::asio::awaitable<T> task, OnEnd on_end) {
    namespace asio = boost::asio;
    asio::post(self->strand_, [self, task = std::move(task), on_end = std::move(on_end)]() mutable {
      asio::co_spawn(self->strand_, std::move(task),
                     asio::bind_cancellation_slot(self->signal_.slot(),
                                                  [self, on_end = std::move(on_end)](std::exception_ptr error,
                                                                                     T value) mutable {
                                                    self->ended_ = true;
                                                    on_end(std::move(error), std::move(value));
                                                  }));
      // A stop that came before the task was tied to the signal.
      if (self->stop_early_ && !self->ended_) self->signal_.emit(*self->stop_early_);
    });
  }

  // Tells the task to stop at its current wait; from any thread, any number
  // of times. A task that has ended is left alone.
  static void stop(const std::shared_ptr<StrandTask>& self,
                   boost::asio::cancellation_type type = boost::asio::cancellation_type::all) {
    boost::asio::post(self->strand_, [self, type] {
      if (self->ended_) return;
      if (self->signal_.slot().has_handler()) {
        self->signal_.emit(type);
      } else {
        self->stop_early_ = type;
      }
    });
  }

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  // All touched on the strand only, so a stop never meets the task's end.
  boost::asio::cancellation_signal signal_;
  bool ended_ = false;
  std::optional<boost::asio::cancellation_type> stop_early_;
};

// Starts `task` on a new strand of `executor` (see `StrandTask::start`); the
// result stops it.
template <class T, class OnEnd>
std::shared_ptr<StrandTask> spawn_on_strand(const boost::asio::any_io_executor& executor,
                                            boost::asio::awaitable<T> task, OnEnd on_end) {
  auto running = std::make_shared<StrandTask>(executor);
  StrandTask::start(running, std::move(task), std::move(on_end));
  return running;
}

namespace strand_task_detail {

// The awaiting caller's side of `run_on_strand`, kept in the caller's frame
// so that the initiation below captures a plain pointer only (g++ 12 may
// destroy a capturing temporary of a co_await twice). Once the task is
// started the caller may resume on another thread and this object be gone:
// everything of it is used before.
template <class T>
struct Await {
  boost::asio::any_io_executor executor;
  std::optional<boost::asio::awaitable<T>> task;

  template <class Handler>
  void start(Handler handler) {
    namespace asio = boost::asio;
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::awaitable<T> body = std::move(*task);
    task.reset();
    auto running = std::make_shared<StrandTask>(executor);
    if (slot.is_connected()) {
      slot.assign([running](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) StrandTask::stop(running, type);
      });
    }
    StrandTask::start(running, std::move(body), [h = std::move(handler)](std::exception_ptr error, T value) mutable {
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, [h = std::move(h), error = std::move(error), value = std::move(value)]() mutable {
        std::move(h)(std::move(error), std::move(value));
      });
    });
  }
};

}  // namespace strand_task_detail

// Runs `task` on a new strand of `executor` and waits for its value (or
// exception). A cancellation of the caller stops the task there, and the
// caller still waits for it to end.
template <class T>
boost::asio::awaitable<T> run_on_strand(boost::asio::any_io_executor executor, boost::asio::awaitable<T> task) {
  namespace asio = boost::asio;
  strand_task_detail::Await<T> await{std::move(executor), std::move(task)};
  T value = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
      [a = &await](auto handler) { a->start(std::move(handler)); }, asio::use_awaitable);
  // The stop handed to this frame's slot holds the task; it is of no use now.
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  cancellation.slot().clear();
  co_return value;
}

}  // namespace tavik::detail
