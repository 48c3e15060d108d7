// Runs a coroutine to its end on a private io_context served by `threads`
// threads, and gives its value.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <utility>
#include <optional>
#include <thread>
#include <vector>

namespace tavik::testing {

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
  boost::asio::co_spawn(io, store_into(std::move(task), out), [&](std::exception_ptr e) { error = e; });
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
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace tavik::testing
