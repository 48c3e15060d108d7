// A task on a strand of its own that can be told to stop from any thread.
//
// Asio's cancellation is not thread-safe: a signal must be emitted where the
// operation it cancels runs, and the resumption of what it cancels (which
// clears the handler of its slot) must not run at the same time on another
// thread. The program's coroutines therefore run on one strand (the entry
// task of `base::Runtime` and everything it awaits or spawns on its own
// executor), and work that runs in parallel runs as strand tasks: each on a
// strand of its own whose signal is owned by a shared state, where a stop is
// a post that finds the task still running or does nothing, and whose end
// resumes the awaiting caller on the caller's own executor.
//
// co_spawn's own forwarding of a cancellation to another executor carries a
// plain pointer to the spawned task's signal: a caller that cancels a task
// spawned on another strand posts that pointer, and when the task completes
// first, the pointer is read after the signal is freed. So nothing awaits
// `co_spawn(..., use_awaitable)` on another executor where it can be
// cancelled; it goes through a strand task.
//
// All of this holds only when whoever starts strand work runs on a strand
// itself: its resumption and the stop it hands on are then serialized. Off
// one, a stop emitted on one thread meets the caller's resumption on
// another, which clears the slot the stop is running in. So `join_all`
// (base/join.h), `run_on_strand` and `spawn_on_strand`, the only ways a
// strand task is started, check their caller in the debug and test builds
// and stop the program when it is not on a strand.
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
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

namespace asio = boost::asio;

// The executor beneath the strands `executor` is made of (itself when it is
// no strand): where work meant to run in parallel with the caller takes
// strands of its own. A strand made over a strand serializes everything with
// the outer one, so parallel work never takes its strand from the caller's
// executor as it is.
inline asio::any_io_executor parallel_executor(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return parallel_executor(strand->get_inner_executor());
  }
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

// A new strand beside the one `executor` is: over the executor beneath it,
// so that what runs on it is serialized with itself alone, in parallel with
// the caller.
inline asio::strand<asio::any_io_executor> parallel_strand(const asio::any_io_executor& executor) {
  return asio::make_strand(parallel_executor(executor));
}

// Whether the starts of strand work check their caller: in the debug and
// test builds; the release build (NDEBUG, which CMake's optimised
// configurations define) compiles the check out.
#ifdef NDEBUG
inline constexpr bool kCheckCallerOnStrand = false;
#else
inline constexpr bool kCheckCallerOnStrand = true;
#endif

// Whether `executor` is a strand running on the calling thread. The
// program's strands are of two kinds: over the io_context's own executor
// (the runtime's tasks) and over a type-erased one (strand tasks,
// `parallel_strand`); any other executor counts as no strand.
bool running_on_strand(const asio::any_io_executor& executor);

// Stops the program, with a message naming `what` on standard error, when
// `caller` (the caller's own executor) is not a strand running on the
// calling thread.
void expect_caller_on_strand(const asio::any_io_executor& caller, std::string_view what);

class StrandTask;
template <class Executor>
asio::awaitable<void> join_all(Executor executor, std::vector<asio::awaitable<void>> tasks);
template <class T, class OnEnd>
std::shared_ptr<StrandTask> spawn_on_strand(const asio::any_io_executor& executor, asio::awaitable<T> task,
                                            OnEnd on_end);
namespace strand_task_detail {
template <class T>
struct Await;
}  // namespace strand_task_detail

// A task that runs on a strand of its own and can be told to stop. It is
// started only by `join_all`, `run_on_strand` and `spawn_on_strand`, which
// check that their caller is on a strand.
class StrandTask {
 public:
  // The strand is made over `executor` as given: tasks given one strand are
  // serialized by it.
  explicit StrandTask(const asio::any_io_executor& executor) : strand_(asio::make_strand(executor)) {}

  // Tells the task to stop at its current wait; from any thread, any number
  // of times. A task that has ended is left alone.
  static void stop(const std::shared_ptr<StrandTask>& self,
                   asio::cancellation_type type = asio::cancellation_type::all) {
    asio::post(self->strand_, [self, type] {
      if (self->ended_) return;
      if (self->signal_.slot().has_handler()) {
        self->signal_.emit(type);
      } else {
        self->stop_early_ = type;
      }
    });
  }

 private:
  template <class Executor>
  friend asio::awaitable<void> join_all(Executor executor, std::vector<asio::awaitable<void>> tasks);
  template <class T, class OnEnd>
  friend std::shared_ptr<StrandTask> spawn_on_strand(const asio::any_io_executor& executor, asio::awaitable<T> task,
                                                     OnEnd on_end);
  template <class T>
  friend struct strand_task_detail::Await;

  // Starts `task` on the strand; `on_end` runs there when it ends, with the
  // exception that ended it (or none) and, for a task with a value, the
  // value (default-constructed when it threw). The task is spawned from the
  // strand itself, so that it is tied to the signal where every stop runs,
  // and nothing of the caller is touched once it may end.
  template <class T, class OnEnd>
  static void start(const std::shared_ptr<StrandTask>& self, asio::awaitable<T> task, OnEnd on_end) {
    asio::post(self->strand_, [self, task = std::move(task), on_end = std::move(on_end)]() mutable {
      if constexpr (std::is_void_v<T>) {
        asio::co_spawn(self->strand_, std::move(task),
                       asio::bind_cancellation_slot(self->signal_.slot(),
                                                    [self, on_end = std::move(on_end)](std::exception_ptr error) mutable {
                                                      self->ended_ = true;
                                                      on_end(std::move(error));
                                                    }));
      } else {
        asio::co_spawn(self->strand_, std::move(task),
                       asio::bind_cancellation_slot(
                           self->signal_.slot(), [self, on_end = std::move(on_end)](std::exception_ptr error,
                                                                                    T value) mutable {
                             self->ended_ = true;
                             on_end(std::move(error), std::move(value));
                           }));
      }
      // A stop that came before the task was tied to the signal.
      if (self->stop_early_ && !self->ended_) self->signal_.emit(*self->stop_early_);
    });
  }

  asio::strand<asio::any_io_executor> strand_;
  // All touched on the strand only, so a stop never meets the task's end.
  asio::cancellation_signal signal_;
  bool ended_ = false;
  std::optional<asio::cancellation_type> stop_early_;
};

// Starts `task` on a new strand of its own, in parallel with the caller
// (over the executor beneath `executor`, the caller's own, see
// `parallel_executor`); the result stops it. `on_end` is as for
// `StrandTask::start`.
template <class T, class OnEnd>
std::shared_ptr<StrandTask> spawn_on_strand(const asio::any_io_executor& executor, asio::awaitable<T> task,
                                            OnEnd on_end) {
  if constexpr (kCheckCallerOnStrand) expect_caller_on_strand(executor, "base::spawn_on_strand");
  auto running = std::make_shared<StrandTask>(parallel_executor(executor));
  StrandTask::start(running, std::move(task), std::move(on_end));
  return running;
}

namespace strand_task_detail {

template <class T>
struct Outcome {
  using Signature = void(std::exception_ptr, T);
};
template <>
struct Outcome<void> {
  using Signature = void(std::exception_ptr);
};

// The awaiting caller's side of `run_on_strand`, kept in the caller's frame
// so that the initiation below captures a plain pointer only (g++ 12 may
// destroy a capturing temporary of a co_await twice). Once the task is
// started the caller may resume and this object be gone: everything of it
// is used before.
template <class T>
struct Await {
  asio::any_io_executor executor;
  std::optional<asio::awaitable<T>> task;

  template <class Handler>
  void start(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::awaitable<T> body = std::move(*task);
    task.reset();
    auto running = std::make_shared<StrandTask>(parallel_executor(executor));
    if (slot.is_connected()) {
      slot.assign([running](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) StrandTask::stop(running, type);
      });
    }
    // The caller resumes on its own executor, where its stop is emitted.
    if constexpr (std::is_void_v<T>) {
      StrandTask::start(running, std::move(body), [h = std::move(handler)](std::exception_ptr error) mutable {
        auto ex = asio::get_associated_executor(h);
        asio::post(ex, [h = std::move(h), error = std::move(error)]() mutable { std::move(h)(std::move(error)); });
      });
    } else {
      StrandTask::start(running, std::move(body), [h = std::move(handler)](std::exception_ptr error, T value) mutable {
        auto ex = asio::get_associated_executor(h);
        asio::post(ex, [h = std::move(h), error = std::move(error), value = std::move(value)]() mutable {
          std::move(h)(std::move(error), std::move(value));
        });
      });
    }
  }
};

}  // namespace strand_task_detail

// Runs `task` on a new strand of its own, in parallel with the caller (over
// the executor beneath `executor`), and waits for its value (or exception).
// A cancellation of the caller stops the task there, and the caller still
// waits for it to end.
template <class T>
asio::awaitable<T> run_on_strand(asio::any_io_executor executor, asio::awaitable<T> task) {
  if constexpr (kCheckCallerOnStrand) {
    expect_caller_on_strand(co_await asio::this_coro::executor, "base::run_on_strand");
  }
  strand_task_detail::Await<T> await{std::move(executor), std::move(task)};
  auto operation = asio::async_initiate<decltype(asio::use_awaitable), typename strand_task_detail::Outcome<T>::Signature>(
      [a = &await](auto handler) { a->start(std::move(handler)); }, asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(operation);
    // The stop handed to this frame's slot holds the task; it is of no use now.
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    cancellation.slot().clear();
  } else {
    T value = co_await std::move(operation);
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    cancellation.slot().clear();
    co_return value;
  }
}

}  // namespace base
