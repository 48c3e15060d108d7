#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/join.h"
#include "base/runtime.h"
#include "base/strand_task.h"

namespace base {
namespace {

using namespace std::chrono_literals;

class AsyncSync : public testing::Test {
 protected:
  void SetUp() override { rt_ = std::move(*Runtime::build(8, 16)); }
  void TearDown() override { rt_->shutdown(); }

  // Spawns `n` tasks and waits for all of them.
  template <class F>
  void run_all(int n, F make_task) {
    std::atomic<int> done{0};
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(rt_->io(), make_task(i), [&done](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        ++done;
      });
    }
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (done.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(done.load(), n) << "tasks did not finish: a wake-up was lost";
  }

  std::unique_ptr<Runtime> rt_;
};

// The program's entry runs its task on one worker and the calling thread:
// two tasks make progress at once although one holds its thread.
TEST(RuntimeEntry, CallingThreadWorksBesideTheWorkers) {
  auto rt = std::move(*Runtime::build(1, 2));
  std::binary_semaphore released(0);
  int value = rt->run_to_end([&]() -> asio::awaitable<int> {
    // The task holds its strand: the release goes to the workers beneath it.
    auto executor = parallel_executor(co_await asio::this_coro::executor);
    asio::post(executor, [&released] { released.release(); });
    // Holds this thread; only the other one can run the release.
    co_return released.try_acquire_for(30s) ? 42 : -1;
  }());
  EXPECT_EQ(value, 42);
  EXPECT_EQ(rt->blocking().thread_count(), 0u);

  auto failing = std::move(*Runtime::build(1, 2));
  EXPECT_THROW(failing->run_to_end([]() -> asio::awaitable<void> {
    throw std::runtime_error("task failed");
    co_return;
  }()),
               std::runtime_error);
}

TEST_F(AsyncSync, MutexExcludesWithoutLostWakeUps) {
  AsyncMutex mutex;
  int counter = 0;  // guarded by mutex
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  run_all(64, [&](int) -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      auto guard = co_await mutex.lock();
      if (inside.fetch_add(1) != 0) overlap = true;
      ++counter;
      inside.fetch_sub(1);
    }
  });
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, 64 * 200);
}

TEST_F(AsyncSync, RwLockLetsReadersShareAndExcludesWriters) {
  AsyncRwLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> max_readers{0};
  std::atomic<bool> writer_overlap{false};
  int value = 0;
  run_all(48, [&](int i) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int k = 0; k < 50; ++k) {
      if (i % 4 == 0) {
        auto g = co_await lock.write();
        if (readers.load() != 0) writer_overlap = true;
        ++value;
      } else {
        auto g = co_await lock.read();
        int now = readers.fetch_add(1) + 1;
        int seen = max_readers.load();
        while (now > seen && !max_readers.compare_exchange_weak(seen, now)) {
        }
        asio::steady_timer t(ex, 100us);
        co_await t.async_wait(asio::use_awaitable);
        readers.fetch_sub(1);
      }
    }
  });
  EXPECT_FALSE(writer_overlap.load());
  EXPECT_EQ(value, 12 * 50);
  EXPECT_GT(max_readers.load(), 1);
}

TEST_F(AsyncSync, RwLockPrefersAWaitingWriter) {
  AsyncRwLock lock;
  std::vector<std::string> order;
  std::mutex order_mutex;
  auto note = [&](std::string s) {
    std::lock_guard g(order_mutex);
    order.push_back(std::move(s));
  };
  std::atomic<bool> first_reader_in{false};
  std::atomic<bool> writer_queued{false};
  run_all(3, [&](int i) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto sleep = [&](auto d) -> asio::awaitable<void> {
      asio::steady_timer t(ex, d);
      co_await t.async_wait(asio::use_awaitable);
    };
    if (i == 0) {  // holds a read lock while a writer and a late reader arrive
      auto g = co_await lock.read();
      first_reader_in = true;
      while (!writer_queued) co_await sleep(1ms);
      co_await sleep(20ms);
      note("reader0-out");
    } else if (i == 1) {
      while (!first_reader_in) co_await sleep(1ms);
      writer_queued = true;
      auto g = co_await lock.write();
      note("writer");
    } else {
      while (!writer_queued) co_await sleep(1ms);
      co_await sleep(5ms);
      auto g = co_await lock.read();  // must wait behind the writer
      note("reader2");
    }
  });
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], "reader0-out");
  EXPECT_EQ(order[1], "writer");
  EXPECT_EQ(order[2], "reader2");
}

// A lock that is free is taken without suspending: a handler queued before
// has not run yet when the lock is held. One that is held still suspends.
TEST(AsyncSyncFastPath, FreeLocksAreTakenWithoutSuspending) {
  asio::io_context io;
  AsyncMutex mutex;
  AsyncRwLock rw;
  AsyncSemaphore sem(1);
  std::vector<std::string> suspended;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        bool ran = false;
        auto took = [&](const char* what) {
          if (ran) suspended.push_back(what);
          ran = false;
          asio::post(io, [&ran] { ran = true; });
        };
        asio::post(io, [&ran] { ran = true; });
        {
          auto g = co_await mutex.lock();
          took("mutex");
        }
        {
          auto r1 = co_await rw.read();
          auto r2 = co_await rw.read();
          took("read");
        }
        {
          auto w = co_await rw.write();
          took("write");
        }
        {
          auto p = co_await sem.acquire();
          took("semaphore");
        }
        // Held: the second taker waits for the release and runs after it.
        auto held = co_await mutex.lock();
        std::vector<int> order;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              auto g = co_await mutex.lock();
              order.push_back(2);
            },
            asio::detached);
        co_await asio::post(io, asio::use_awaitable);
        order.push_back(1);
        held.unlock();
        co_await asio::post(io, asio::use_awaitable);
        co_await asio::post(io, asio::use_awaitable);
        EXPECT_EQ(order, (std::vector<int>{1, 2}));
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_TRUE(suspended.empty()) << suspended.front();
}

TEST_F(AsyncSync, SemaphoreBoundsConcurrency) {
  AsyncSemaphore sem(3);
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  run_all(40, [&](int) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int k = 0; k < 10; ++k) {
      auto permit = co_await sem.acquire();
      int now = inside.fetch_add(1) + 1;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      asio::steady_timer t(ex, 50us);
      co_await t.async_wait(asio::use_awaitable);
      inside.fetch_sub(1);
    }
  });
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(sem.available(), 3u);
}

TEST_F(AsyncSync, SpawnBlockingRunsOffTheWorkersAndReturns) {
  auto main_id = std::this_thread::get_id();
  auto result = rt_->block_on([&]() -> asio::awaitable<Result<int>> {
    auto worker_id = std::this_thread::get_id();
    auto [id, value] = co_await spawn_blocking([] { return std::pair(std::this_thread::get_id(), 42); });
    EXPECT_NE(id, worker_id);
    EXPECT_NE(id, main_id);
    co_await spawn_blocking([] {});
    co_return value;
  }());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
}

// From a strand, whose executor is held by reference count inside the
// coroutine's executor: every call must keep that count right and resume on
// the strand.
TEST_F(AsyncSync, SpawnBlockingFromAStrandResumesOnIt) {
  auto strand = asio::make_strand(rt_->executor());
  auto on_strand = rt_->block_on(asio::co_spawn(
      strand,
      [strand]() -> asio::awaitable<int> {
        int resumed_on_strand = 0;
        for (int i = 0; i < 20; ++i) {
          int value = co_await spawn_blocking([i] { return i; });
          if (value == i && strand.running_in_this_thread()) ++resumed_on_strand;
        }
        co_return resumed_on_strand;
      },
      asio::use_awaitable));
  EXPECT_EQ(on_strand, 20);
}

// Coroutines sharing a strand take a lock in turn and run blocking work
// while they hold it, as item openings do with their key lookups: each
// hand-over reads the next waiter's executor, which is the strand's shared
// state, so a copy of it released twice shows here (the sanitizer build
// reports the use after free; others may crash).
TEST_F(AsyncSync, StrandCoroutinesRunBlockingWorkUnderALock) {
  for (int round = 0; round < 100; ++round) {
    auto taken = rt_->block_on([]() -> asio::awaitable<int> {
      auto mutex = std::make_shared<AsyncMutex>();
      auto count = std::make_shared<int>(0);  // touched on the strand only
      std::vector<asio::awaitable<void>> tasks;
      for (int w = 0; w < 10; ++w) {
        tasks.push_back([](std::shared_ptr<AsyncMutex> m, std::shared_ptr<int> n) -> asio::awaitable<void> {
          for (int k = 0; k < 10; ++k) {
            auto guard = co_await m->lock();
            *n += co_await spawn_blocking([] { return 1; });
          }
        }(mutex, count));
      }
      auto strand = asio::make_strand(co_await asio::this_coro::executor);
      co_await join_all(strand, std::move(tasks));
      co_return *count;
    }());
    ASSERT_EQ(taken, 100);
  }
}

// Many rounds of tasks that end at once or after a short wait, on the many
// workers of the runtime: every task has ended when the join returns, and
// the join's state outlives the last completion.
TEST_F(AsyncSync, JoinAllWaitsForEveryTaskAndCarriesTheFirstException) {
  for (int round = 0; round < 200; ++round) {
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto joined = rt_->block_on([&]() -> asio::awaitable<int> {
      std::vector<asio::awaitable<void>> tasks;
      for (int i = 0; i < 10; ++i) {
        tasks.push_back([](std::shared_ptr<std::atomic<int>> ended, int i) -> asio::awaitable<void> {
          if (i % 2 == 1) {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(50 * i));
            co_await timer.async_wait(asio::use_awaitable);
          }
          ++*ended;
        }(ended, i));
      }
      co_await join_all(rt_->io().get_executor(), std::move(tasks));
      co_return ended->load();
    }());
    ASSERT_EQ(joined, 10);
  }

  auto caught = rt_->block_on([&]() -> asio::awaitable<std::string> {
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back([]() -> asio::awaitable<void> { co_return; }());
    tasks.push_back([]() -> asio::awaitable<void> {
      throw std::runtime_error("task failed");
      co_return;
    }());
    try {
      co_await join_all(rt_->io().get_executor(), std::move(tasks));
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "nothing thrown";
  }());
  EXPECT_EQ(caught, "task failed");
  auto empty = rt_->block_on([&]() -> asio::awaitable<int> {
    co_await join_all(rt_->io().get_executor(), {});
    co_return 1;
  }());
  EXPECT_EQ(empty, 1);
}

// A join that loses a race (a stop of its caller) stops its tasks at their
// waits, on the workers or on a strand, and returns only once each has
// ended, since the tasks may use what the caller holds; it then rethrows the
// exception of a stopped wait. Each case runs in a runtime of its own as the
// program runs its commands: callers spawned from the entry task, whose
// thread is one more worker. A stop that comes about when the join's last
// task ends is emitted while that task's end resumes the caller: the stop
// must be serialized with the caller, or the caller clears the handler of
// its cancellation slot while the stop still runs it (the sanitizer build
// reports a use after free, and a join may return before its tasks).
TEST_F(AsyncSync, JoinAllHandsAStopOfItsCallerToEveryTask) {
  using namespace asio::experimental::awaitable_operators;
  struct Case {
    const char* name;
    std::size_t workers;  // besides the thread of the entry task
    bool tasks_on_a_strand;
    int callers;
    int rounds;
    int tasks;
    std::chrono::microseconds task_wait;  // of every task but the first, which ends at once
    std::chrono::microseconds stop_at;
    std::chrono::microseconds stop_spread;  // the stop comes up to this much before or after `stop_at`
    bool always_stopped;  // the stop comes long before the tasks would end
  };
  const Case cases[] = {
      {"a stop long before the tasks end, on the workers", 7, false, 1, 20, 10, 5s, 20ms, 0us, true},
      {"a stop long before the tasks end, on a strand", 7, true, 1, 20, 10, 5s, 20ms, 0us, true},
      {"a stop as the join ends, one worker", 1, false, 8, 150, 3, 200us, 200us, 100us, false},
      {"a stop as the join ends, three workers", 3, false, 8, 150, 3, 200us, 200us, 100us, false},
  };
  for (const Case& c : cases) {
    struct Seen {
      std::atomic<int> early{0};        // joins that returned before their tasks had ended
      std::atomic<int> not_stopped{0};  // joins that ended without the stop that came first
      std::atomic<int> slow{0};         // rounds that waited for tasks the stop should have ended
    };
    auto seen = std::make_shared<Seen>();
    auto rt = Runtime::build(c.workers, 16);
    ASSERT_TRUE(rt) << c.name;
    (*rt)->run_to_end([](const Case& c, std::shared_ptr<Seen> seen, Runtime& rt) -> asio::awaitable<void> {
      auto caller = [](const Case& c, std::shared_ptr<Seen> seen, Runtime& rt) -> asio::awaitable<void> {
        const asio::any_io_executor workers = rt.io().get_executor();
        for (int round = 0; round < c.rounds; ++round) {
          struct Round {
            std::atomic<int> ended{0};
            bool stopped = false;  // set by the join's caller, read once the race is over
          };
          auto this_round = std::make_shared<Round>();
          std::vector<asio::awaitable<void>> tasks;
          for (int i = 0; i < c.tasks; ++i) {
            tasks.push_back([](std::shared_ptr<Round> round, std::chrono::microseconds wait) -> asio::awaitable<void> {
              struct Count {
                std::atomic<int>& n;
                ~Count() { ++n; }
              } count{round->ended};
              asio::steady_timer timer(co_await asio::this_coro::executor, wait);
              co_await timer.async_wait(asio::use_awaitable);
            }(this_round, i == 0 ? 0us : c.task_wait));
          }
          auto joining = [](asio::any_io_executor on, std::vector<asio::awaitable<void>> tasks,
                            std::shared_ptr<Round> round, int count,
                            std::shared_ptr<Seen> seen) -> asio::awaitable<void> {
            try {
              co_await join_all(on, std::move(tasks));
            } catch (const boost::system::system_error& e) {
              round->stopped = e.code() == asio::error::operation_aborted;
            }
            if (round->ended.load() != count) ++seen->early;
          };
          auto stop = [](asio::any_io_executor on, std::chrono::microseconds at) -> asio::awaitable<void> {
            asio::steady_timer timer(on, at);
            co_await timer.async_wait(asio::use_awaitable);
          };
          const auto spread = c.stop_spread.count() == 0 ? 0us : c.stop_spread * ((round % 9) - 4) / 4;
          const asio::any_io_executor on =
              c.tasks_on_a_strand ? asio::any_io_executor(asio::make_strand(workers)) : workers;
          const auto started = std::chrono::steady_clock::now();
          auto race = joining(on, std::move(tasks), this_round, c.tasks, seen) || stop(workers, c.stop_at + spread);
          co_await std::move(race);
          if (c.always_stopped) {
            if (!this_round->stopped) ++seen->not_stopped;
            if (std::chrono::steady_clock::now() - started >= 2s) ++seen->slow;
          }
        }
      };
      const auto entry = co_await asio::this_coro::executor;
      asio::experimental::concurrent_channel<void(boost::system::error_code)> done(entry, c.callers);
      for (int i = 0; i < c.callers; ++i) {
        asio::co_spawn(entry, caller(c, seen, rt), [&done](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
          done.try_send(boost::system::error_code{});
        });
      }
      for (int i = 0; i < c.callers; ++i) co_await done.async_receive(asio::use_awaitable);
    }(c, seen, **rt));
    EXPECT_EQ(seen->early.load(), 0) << c.name;
    EXPECT_EQ(seen->not_stopped.load(), 0) << c.name;
    EXPECT_EQ(seen->slow.load(), 0) << c.name;
  }
}

// Blocking work awaited by tasks on a strand, as the item openings run:
// the strand's shared state is released exactly once per copy (a second
// release shows as a use after free under the address sanitizer).
TEST_F(AsyncSync, SpawnBlockingFromTasksOnAStrand) {
  auto summed = rt_->block_on([&]() -> asio::awaitable<int> {
    auto strand = asio::make_strand(asio::any_io_executor(rt_->io().get_executor()));
    auto total = std::make_shared<std::atomic<int>>(0);
    std::vector<asio::awaitable<void>> tasks;
    for (int i = 0; i < 10; ++i) {
      tasks.push_back([](std::shared_ptr<std::atomic<int>> total, int i) -> asio::awaitable<void> {
        int got = co_await spawn_blocking([i] { return i; });
        *total += got;
      }(total, i));
    }
    co_await join_all(strand, std::move(tasks));
    co_return total->load();
  }());
  EXPECT_EQ(summed, 45);
}

}  // namespace
}  // namespace base
