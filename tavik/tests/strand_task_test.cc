// Waiting for a task on a strand of its own: a cancellation of the waiting
// caller that comes after the task has ended, before the caller resumes,
// finds the task over and touches nothing of it.
#include "transport/strand_task.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace tavik::detail {
namespace {

namespace asio = boost::asio;

// Ends at once, leaving behind a cancellation of its caller that the
// caller's context delivers only after the task has completed.
asio::awaitable<int> ends_as_its_caller_is_cancelled(asio::cancellation_signal* caller, asio::io_context* io) {
  asio::post(*io, [caller] { caller->emit(asio::cancellation_type::terminal); });
  co_return 5;
}

asio::awaitable<void> wait_on_strand(asio::cancellation_signal* self, asio::io_context* io, std::optional<int>* got) {
  *got = co_await run_on_strand(co_await asio::this_coro::executor, ends_as_its_caller_is_cancelled(self, io));
}

TEST(StrandTask, ACancellationAfterTheTaskEndedFindsItOver) {
  asio::io_context io;
  asio::cancellation_signal caller;
  std::optional<int> got;
  asio::co_spawn(io, wait_on_strand(&caller, &io, &got), asio::bind_cancellation_slot(caller.slot(), asio::detached));
  io.run();
  EXPECT_EQ(got, std::optional<int>(5));
}

// A task that is still running when its caller is cancelled stops at its
// wait, and the caller sees how it ended.
asio::awaitable<int> waits_long() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(30));
  co_await t.async_wait(asio::use_awaitable);
  co_return 1;
}

asio::awaitable<void> wait_cancelled(bool* aborted) {
  try {
    co_await run_on_strand(co_await asio::this_coro::executor, waits_long());
  } catch (const boost::system::system_error& e) {
    *aborted = e.code() == asio::error::operation_aborted;
  }
}

TEST(StrandTask, ACancelledCallerStopsTheTaskAtItsWait) {
  asio::io_context io;
  asio::cancellation_signal caller;
  bool aborted = false;
  asio::co_spawn(io, wait_cancelled(&aborted), asio::bind_cancellation_slot(caller.slot(), asio::detached));
  asio::steady_timer later(io, std::chrono::milliseconds(20));
  later.async_wait([&](auto) { caller.emit(asio::cancellation_type::terminal); });
  const auto start = std::chrono::steady_clock::now();
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(aborted);
}

// Many callers on several threads whose tasks end at once: a task may end,
// and its caller resume and finish on another thread, before the start of
// the wait has returned; nothing of the caller's is touched after.
asio::awaitable<int> at_once(int v) { co_return v; }

asio::awaitable<void> wait_for_at_once(int v, std::atomic<int>* sum) {
  *sum += co_await run_on_strand(co_await asio::this_coro::executor, at_once(v));
}

TEST(StrandTask, CallersWhoseTasksEndAtOnceGetTheirValues) {
  asio::io_context io;
  std::atomic<int> sum = 0;
  constexpr int kCallers = 20000;
  for (int i = 0; i < kCallers; ++i) asio::co_spawn(io, wait_for_at_once(1, &sum), asio::detached);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { io.run(); });
  for (auto& w : workers) w.join();
  EXPECT_EQ(sum, kCallers);
}

}  // namespace
}  // namespace tavik::detail
