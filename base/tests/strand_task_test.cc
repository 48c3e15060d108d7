// Waiting for a task on a strand of its own: a cancellation of the waiting
// caller that comes after the task has ended, before the caller resumes,
// finds the task over and touches nothing of it.
#include "base/strand_task.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "base/runtime.h"

namespace base {
namespace {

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

asio::awaitable<void> waits_long_for_nothing() { co_await waits_long(); }

asio::awaitable<void> wait_cancelled(bool void_task, bool* aborted) {
  try {
    if (void_task) {
      co_await run_on_strand(co_await asio::this_coro::executor, waits_long_for_nothing());
    } else {
      co_await run_on_strand(co_await asio::this_coro::executor, waits_long());
    }
  } catch (const boost::system::system_error& e) {
    *aborted = e.code() == asio::error::operation_aborted;
  }
}

TEST(StrandTask, ACancelledCallerStopsTheTaskAtItsWait) {
  for (const bool void_task : {false, true}) {
    asio::io_context io;
    asio::cancellation_signal caller;
    bool aborted = false;
    asio::co_spawn(io, wait_cancelled(void_task, &aborted), asio::bind_cancellation_slot(caller.slot(), asio::detached));
    asio::steady_timer later(io, std::chrono::milliseconds(20));
    later.async_wait([&](auto) { caller.emit(asio::cancellation_type::terminal); });
    const auto start = std::chrono::steady_clock::now();
    io.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "void task: " << void_task;
    EXPECT_TRUE(aborted) << "void task: " << void_task;
  }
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

// The runtime's task runs on a strand, and the executor for parallel work
// beneath it, or beneath any strand made over it, is the io_context's own: a
// strand task made there runs beside the caller, not serialized with it.
TEST(StrandTask, ParallelWorkTakesTheExecutorBeneathTheCallersStrands) {
  auto rt = Runtime::build(2, 4);
  ASSERT_TRUE(rt);
  const asio::any_io_executor io = (*rt)->io().get_executor();
  const auto seen = (*rt)->block_on([](asio::any_io_executor io) -> asio::awaitable<std::vector<bool>> {
    const asio::any_io_executor entry = co_await asio::this_coro::executor;
    const asio::any_io_executor made[] = {
        io,
        entry,
        asio::make_strand(entry),
        asio::make_strand(asio::any_io_executor(asio::make_strand(entry))),
    };
    std::vector<bool> beneath;
    beneath.push_back(entry != io);
    for (const auto& executor : made) beneath.push_back(parallel_executor(executor) == io);
    co_return beneath;
  }(io));
  EXPECT_EQ(seen, (std::vector<bool>{true, true, true, true, true}));
}

}  // namespace
}  // namespace base
