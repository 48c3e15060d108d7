// Runs a coroutine to its end and gives its value: on a private io_context
// served by `threads` threads, or on a test's own runtime. As in the
// program's runtime, the coroutine runs on a strand of the io_context, so
// that a stop it emits is serialized with what it stops; work it starts in
// parallel takes strands of the io_context itself (base::parallel_executor).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/runtime.h"

namespace base::testing {

template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

// The task's value with the time it took (abandoned work that goes on
// afterwards is not counted).
template <class T>
boost::asio::awaitable<std::pair<T, std::chrono::steady_clock::duration>> timed(boost::asio::awaitable<T> task) {
  auto start = std::chrono::steady_clock::now();
  T value = co_await std::move(task);
  co_return std::pair<T, std::chrono::steady_clock::duration>{std::move(value), std::chrono::steady_clock::now() - start};
}

template <class T>
T run(boost::asio::awaitable<T> task, int threads = 4) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(boost::asio::make_strand(io), store_into(std::move(task), out), [&](std::exception_ptr e) { error = e; });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline void run_void(boost::asio::awaitable<void> task, int threads = 4) {
  boost::asio::io_context io;
  std::exception_ptr error;
  boost::asio::co_spawn(boost::asio::make_strand(io), std::move(task), [&](std::exception_ptr e) { error = e; });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

// For a fixture with a runtime of its own: `rt_`, which the fixture builds
// (with the workers its tests need) and shuts down, and run(task), which runs
// a coroutine to its end on it.
struct RuntimeFixture {
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt_->block_on(std::move(task));
  }
  // Runs `task` and gives what it logged.
  template <class T>
  std::pair<T, std::string> logged(boost::asio::awaitable<T> task) {
    ::testing::internal::CaptureStderr();
    T value = run(std::move(task));
    return {std::move(value), ::testing::internal::GetCapturedStderr()};
  }

  std::unique_ptr<base::Runtime> rt_;
};

}  // namespace base::testing
