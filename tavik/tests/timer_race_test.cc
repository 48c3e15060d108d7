// Racing a send against its time limit: a caller that is itself cancelled
// (a lost race, a stop) does not wait for the task.
#include "timer_race.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

namespace tavik::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A task that answers late, as a service that takes its time.
asio::awaitable<int> slow_answer(bool* ended) {
  co_await sleep_for(3s);
  *ended = true;
  co_return 1;
}

// The race with a limit of 60 s, itself raced against 50 ms. (Coroutines
// take pointers: a capturing lambda would not outlive its first suspension.)
asio::awaitable<void> lose_race(bool* task_ended, std::size_t* winner) {
  auto raced = co_await (race_with_timer(slow_answer(task_ended), 60s) || sleep_for(50ms));
  *winner = raced.index();
}

asio::awaitable<int> quick_answer() { co_return 7; }

asio::awaitable<void> race_both(std::optional<int>* fast, std::optional<int>* late, bool* ended) {
  *fast = co_await race_with_timer(quick_answer(), 1s);
  *late = co_await race_with_timer(slow_answer(ended), 20ms);
}

TEST(TimerRace, CallerCancellationStopsTheTaskAtOnce) {
  asio::io_context io;
  bool task_ended = false;
  std::size_t winner = 99;
  asio::co_spawn(io, lose_race(&task_ended, &winner), asio::detached);
  const auto start = std::chrono::steady_clock::now();
  io.run();  // returns once nothing is left to run
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(winner, 1u);
  EXPECT_FALSE(task_ended);
}

TEST(TimerRace, TheTaskOrTheTimerWinsAsBefore) {
  asio::io_context io;
  std::optional<int> fast, late;
  bool ended = false;
  asio::co_spawn(io, race_both(&fast, &late, &ended), asio::detached);
  io.run();
  EXPECT_EQ(fast, std::optional<int>(7));
  EXPECT_EQ(late, std::nullopt);
  EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace tavik::detail
