// The process's asynchronous runtime.
//
// One `io_context` is run by one worker thread per logical processor. Work
// that blocks (files, the database, the credential store) goes to a separate
// pool that grows on demand up to 512 threads, so no worker ever blocks.
//
// A task given to the runtime runs on a strand of the `io_context` of its
// own, and so does everything it awaits or spawns on its own executor: asio's
// cancellation is not thread-safe, and a stop emitted by one coroutine (a
// lost `||`, a join handing a stop on) must never meet the resumption of
// what it stops on another worker. Work meant to run in parallel takes
// strands of the `io_context` itself (`parallel_executor`, strand_task.h).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.h"

namespace base {

namespace asio = boost::asio;

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::move_only_function<void()> job);
  // Lets the running jobs finish, drops those not started, joins the threads.
  void shutdown();
  std::size_t thread_count() const;

 private:
  void worker();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class Runtime {
 public:
  // Fails with the reason the threads could not be started.
  [[nodiscard]] static Result<std::unique_ptr<Runtime>> build(std::size_t workers = 0, std::size_t max_blocking = 512);
  ~Runtime();

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool& blocking() { return blocking_; }
  std::size_t worker_count() const { return workers_.size(); }

  // Runs `task` on the workers (on a strand of its own); the calling thread
  // waits for its outcome.
  // An exception escaping the task is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    spawn_settling(promise, std::move(task), [] {});
    return future.get();
  }

  // The program's entry: runs `task` (on a strand of its own) on the
  // workers and on the calling thread, which serves as one more worker
  // until the task is done, then shuts the runtime down and returns the
  // task's outcome (an exception escaping the task is rethrown here). The
  // runtime is not used again.
  template <class T>
  T run_to_end(asio::awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    // Stopping lets the calling thread out of its share of the work.
    spawn_settling(promise, std::move(task), [this] { io_.stop(); });
    work_here();
    shutdown();
    return future.get();
  }

  // Stops the workers (pending tasks are dropped) and waits for blocking work.
  void shutdown();

  // The runtime of this process, once built.
  static Runtime* current();

 private:
  Runtime(std::size_t max_blocking);
  // Spawns `task` on a strand of its own; its value or exception goes to
  // `promise`, then `settled` runs.
  template <class T, class Settled>
  void spawn_settling(std::promise<T>& promise, asio::awaitable<T> task, Settled settled) {
    asio::co_spawn(
        asio::make_strand(io_),
        [&promise, t = std::move(task), settled = std::move(settled)]() mutable -> asio::awaitable<void> {
          try {
            if constexpr (std::is_void_v<T>) {
              co_await std::move(t);
              promise.set_value();
            } else {
              promise.set_value(co_await std::move(t));
            }
          } catch (...) {
            promise.set_exception(std::current_exception());
          }
          settled();
        },
        asio::detached_t{});
  }
  // Runs the io_context on the calling thread until it is stopped; what
  // escapes a handler ends the process, as on a worker.
  void work_here() noexcept;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  BlockingPool blocking_;
  bool shut_down_ = false;
};

namespace detail {
template <class R>
using BlockingValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
}

// Runs `f` on the blocking pool of the current runtime and resumes the caller
// on its own executor with the result.
template <class F>
asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F f) {
  using R = std::invoke_result_t<F>;
  using V = detail::BlockingValue<R>;
  auto executor = co_await asio::this_coro::executor;
  BlockingPool* pool = &Runtime::current()->blocking();
  // The operation is made in a statement of its own: GCC 12 destroys a
  // capturing lambda inside a co_await operand twice, which released the
  // captured executor twice (a strand's shared target was then used after
  // it was freed).
  auto operation = asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<V>)>(
      [pool, executor, &f](auto handler) mutable {
        pool->submit([f = std::move(f), executor, h = std::move(handler)]() mutable {
          std::exception_ptr error;
          std::optional<V> out;
          try {
            if constexpr (std::is_void_v<R>) {
              f();
              out.emplace();
            } else {
              out.emplace(f());
            }
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(executor, [h = std::move(h), error, out = std::move(out)]() mutable {
            std::move(h)(error, std::move(out));
          });
        });
      },
      asio::use_awaitable);
  std::optional<V> value = co_await std::move(operation);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace base
