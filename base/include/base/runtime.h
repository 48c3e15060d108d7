// The process's asynchronous runtime.
//
// One `io_context` is run by one worker thread per logical processor. Work
// that blocks (files, the database, the credential store) goes to a separate
// pool that grows on demand up to 512 threads, so no worker ever blocks.
#pragma once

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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
  static Result<std::unique_ptr<Runtime>> build(std::size_t workers = 0, std::size_t max_blocking = 512);
  ~Runtime();

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool& blocking() { return blocking_; }
  std::size_t worker_count() const { return workers_.size(); }

  // Runs `task` on the workers; the calling thread waits for its outcome.
  // An exception escaping the task is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(
        io_,
        [&promise, t = std::move(task)]() mutable -> asio::awaitable<void> {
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
        },
        asio::detached_t{});
    return future.get();
  }

  // Stops the workers (pending tasks are dropped) and waits for blocking work.
  void shutdown();

  // The runtime of this process, once built.
  static Runtime* current();

 private:
  Runtime(std::size_t max_blocking);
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
  // The initiation holds a copy of the executor, which may be counted (a
  // strand's is): made in a statement of its own, not inside the co_await
  // operand, where g++ 12 would destroy it twice.
  auto waiting = asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<V>)>(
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
  std::optional<V> value = co_await std::move(waiting);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace base
