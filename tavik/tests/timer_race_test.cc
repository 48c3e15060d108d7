// Racing a send against its time limit: a caller that is itself cancelled
// (a lost race, a stop) does not wait for the task. Every caller runs on a
// strand, as the program's coroutines do.
#include "timer_race.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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

// The shape of a send: the raced task waits for an exchange that runs on a
// strand of its own and ends at about the moment the limit passes, so the
// stop often arrives just after the exchange completed. `ran_out`, when
// given, tells whether the exchange's wait ran to its end.
asio::awaitable<int> exchange_ending_at(std::chrono::microseconds d, bool* ran_out) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ran_out != nullptr) *ran_out = !ec;
  co_return 3;
}

asio::awaitable<int> send_like(std::chrono::microseconds d, bool* ran_out = nullptr) {
  co_return co_await base::run_on_strand(co_await asio::this_coro::executor, exchange_ending_at(d, ran_out));
}

asio::awaitable<void> race_at_the_limit(std::chrono::microseconds d, std::atomic<int>* answered,
                                        std::atomic<int>* timed_out) {
  auto outcome = co_await race_with_timer(send_like(d), std::chrono::duration_cast<Duration>(d));
  (outcome ? *answered : *timed_out) += 1;
}

TEST(TimerRace, AStopArrivingAfterTheExchangeEndedIsHarmless) {
  asio::io_context io;
  std::atomic<int> answered = 0, timed_out = 0;
  constexpr int kRaces = 4000;
  for (int i = 0; i < kRaces; ++i) {
    asio::co_spawn(asio::make_strand(io),
                   race_at_the_limit(std::chrono::microseconds(200 + i % 300), &answered, &timed_out), asio::detached);
  }
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { io.run(); });
  for (auto& w : workers) w.join();
  EXPECT_EQ(answered + timed_out, kRaces);
}

// A caller cancelled while it waits for a task on a strand stops the task
// there, at once.
asio::awaitable<void> cancel_strand_wait(std::size_t* winner, bool* ran_out) {
  auto raced = co_await (send_like(std::chrono::seconds(60), ran_out) || sleep_for(20ms));
  *winner = raced.index();
}

TEST(TimerRace, ACancelledWaitForAStrandStopsItsTask) {
  asio::io_context io;
  std::size_t winner = 99;
  bool ran_out = true;
  asio::co_spawn(asio::make_strand(io), cancel_strand_wait(&winner, &ran_out), asio::detached);
  const auto start = std::chrono::steady_clock::now();
  io.run();
  EXPECT_EQ(winner, 1u);
  EXPECT_FALSE(ran_out) << "the task's wait was not stopped";
  // The run ends with the stop, not with the task's 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(TimerRace, CallerCancellationStopsTheTaskAtOnce) {
  asio::io_context io;
  bool task_ended = false;
  std::size_t winner = 99;
  asio::co_spawn(asio::make_strand(io), lose_race(&task_ended, &winner), asio::detached);
  const auto start = std::chrono::steady_clock::now();
  io.run();  // returns once nothing is left to run
  EXPECT_EQ(winner, 1u);
  EXPECT_FALSE(task_ended);
  // Nor is the race's own limit of 60 s waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(TimerRace, TheTaskOrTheTimerWinsAsBefore) {
  asio::io_context io;
  std::optional<int> fast, late;
  bool ended = false;
  asio::co_spawn(asio::make_strand(io), race_both(&fast, &late, &ended), asio::detached);
  io.run();
  EXPECT_EQ(fast, std::optional<int>(7));
  EXPECT_EQ(late, std::nullopt);
  EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace tavik::detail
