// Waiting for a task on a strand of its own: a cancellation of the waiting
// caller that comes after the task has ended, before the caller resumes,
// finds the task over and touches nothing of it. Whoever starts strand work
// runs on a strand, or the debug and test builds stop the program.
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
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/join.h"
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
  asio::co_spawn(asio::make_strand(io), wait_on_strand(&caller, &io, &got),
                 asio::bind_cancellation_slot(caller.slot(), asio::detached));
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
    asio::co_spawn(asio::make_strand(io), wait_cancelled(void_task, &aborted),
                   asio::bind_cancellation_slot(caller.slot(), asio::detached));
    asio::steady_timer later(io, std::chrono::milliseconds(20));
    later.async_wait([&](auto) { caller.emit(asio::cancellation_type::terminal); });
    const auto start = std::chrono::steady_clock::now();
    io.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "void task: " << void_task;
    EXPECT_TRUE(aborted) << "void task: " << void_task;
  }
}

// Many callers on several threads, each on a strand of its own, whose tasks
// end at once on another thread: each caller gets its task's value.
asio::awaitable<int> at_once(int v) { co_return v; }

asio::awaitable<void> wait_for_at_once(int v, std::atomic<int>* sum) {
  *sum += co_await run_on_strand(co_await asio::this_coro::executor, at_once(v));
}

TEST(StrandTask, CallersWhoseTasksEndAtOnceGetTheirValues) {
  asio::io_context io;
  std::atomic<int> sum = 0;
  constexpr int kCallers = 20000;
  for (int i = 0; i < kCallers; ++i) asio::co_spawn(asio::make_strand(io), wait_for_at_once(1, &sum), asio::detached);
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

// The rule of strand work: whoever starts it runs on a strand. Each way to
// start it, called from a coroutine on the bare io_context, stops the
// program with a message naming it; called from either kind of strand the
// program runs its coroutines on, it runs to its end.
asio::awaitable<void> ends_at_once() { co_return; }

struct Start {
  const char* name;
  asio::awaitable<void> (*call)();
};
const Start kStarts[] = {
    {"base::join_all",
     []() -> asio::awaitable<void> {
       std::vector<asio::awaitable<void>> tasks;
       tasks.push_back(ends_at_once());
       co_await join_all(std::move(tasks));
     }},
    {"base::run_on_strand",
     []() -> asio::awaitable<void> {
       EXPECT_EQ(co_await run_on_strand(co_await asio::this_coro::executor, at_once(3)), 3);
     }},
    {"base::spawn_on_strand",
     []() -> asio::awaitable<void> {
       spawn_on_strand(co_await asio::this_coro::executor, at_once(3), [](std::exception_ptr, int) {});
     }},
};
void PrintTo(const Start& start, std::ostream* os) { *os << start.name; }

enum class Caller { kBareIoContext, kStrandOfTheIoContext, kStrandOfAnyExecutor };

// Runs `call` from a coroutine on `caller` and the io_context to its end.
void call_from(Caller caller, asio::awaitable<void> (*call)()) {
  asio::io_context io;
  asio::any_io_executor on = io.get_executor();
  if (caller == Caller::kStrandOfTheIoContext) on = asio::make_strand(io);
  if (caller == Caller::kStrandOfAnyExecutor) on = asio::make_strand(on);
  bool ended = false;
  asio::co_spawn(on, call(), [&](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
    ended = true;
  });
  io.run();
  EXPECT_TRUE(ended);
}

class StrandRule : public testing::TestWithParam<Start> {};

TEST_P(StrandRule, StopsACallerOffAStrand) {
  if constexpr (!kCheckCallerOnStrand) GTEST_SKIP() << "this build leaves the check out";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(call_from(Caller::kBareIoContext, GetParam().call),
               std::string(GetParam().name) + " called off a strand: its caller must run on one");
}

TEST_P(StrandRule, LetsACallerOnAStrandThrough) {
  call_from(Caller::kStrandOfTheIoContext, GetParam().call);
  call_from(Caller::kStrandOfAnyExecutor, GetParam().call);
}

INSTANTIATE_TEST_SUITE_P(EveryStart, StrandRule, testing::ValuesIn(kStarts), [](const auto& info) {
  std::string name = info.param.name;
  return name.substr(name.rfind(':') + 1);
});

// What counts as the caller's strand: the strand the calling coroutine runs
// on, of either kind, and not another strand, nor the executor beneath.
TEST(StrandRule, RunningOnStrandIsTheStrandRunningHere) {
  asio::io_context io;
  std::vector<bool> seen;
  auto look = [&](asio::any_io_executor beneath) -> asio::awaitable<void> {
    const asio::any_io_executor own = co_await asio::this_coro::executor;
    seen.push_back(running_on_strand(own));
    seen.push_back(running_on_strand(asio::make_strand(io)));
    seen.push_back(running_on_strand(asio::make_strand(beneath)));
    seen.push_back(running_on_strand(beneath));
  };
  const asio::any_io_executor bare = io.get_executor();
  asio::co_spawn(asio::make_strand(io), look(bare), asio::detached);
  asio::co_spawn(asio::make_strand(bare), look(bare), asio::detached);
  asio::co_spawn(bare, look(bare), asio::detached);
  io.run();
  EXPECT_EQ(seen, (std::vector<bool>{true, false, false, false,  //
                                     true, false, false, false,  //
                                     false, false, false, false}));
}

}  // namespace
}  // namespace base
