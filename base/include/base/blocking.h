// Blocking work that reports its outcome as a value.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <type_traits>
#include <utility>

#include "base/os_error.h"
#include "base/result.h"
#include "base/runtime.h"

namespace base {

// Runs `f` (which returns a `Result<T>`) on the blocking pool. When the task
// cannot deliver its result (it threw), the outcome is the error
// "background task failed". Without a runtime, `f` runs on the calling thread.
//
// Callers inside coroutines make the awaitable in a statement of its own
// (`auto task = run_blocking(...); co_await std::move(task);`) whenever the
// callable owns anything: g++ 12 destroys the argument objects of a call
// inside a co_await expression twice.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  if (Runtime::current() == nullptr) co_return f();
  bool failed = false;
  std::optional<R> out;
  try {
    // The task is made in a statement of its own: g++ 12 destroys argument
    // objects of a call inside a co_await expression twice.
    auto task = spawn_blocking(std::move(f));
    out.emplace(co_await std::move(task));
  } catch (...) {
    failed = true;
  }
  if (failed) co_return R(std::unexpected(background_task_failed()));
  co_return std::move(*out);
}

}  // namespace base
