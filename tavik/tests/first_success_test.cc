// The race of attempts: an attempt that throws ends the race with its
// exception, and the attempts still running are stopped at their wait.
#include "transport/first_success.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/run.h"

namespace tavik::detail {
namespace {

using Outcome = std::expected<std::string, TransportError>;
using Kind = SocketErrorKind::Kind;

// Waits far longer than any test; `stopped` is set when its wait is cut.
AttemptFn<std::string> waits_long(std::promise<void>* stopped) {
  return [stopped]() -> asio::awaitable<Outcome> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec == asio::error::operation_aborted) stopped->set_value();
    co_return std::unexpected(TransportError::tcp_connect(Kind::Timeout));
  };
}

// Runs the race from a strand of two threads, as the program's coroutines
// run on its workers, until the threads have run dry: every attempt has
// ended.
Outcome race(std::vector<AttemptFn<std::string>> attempts) {
  return base::testing::run(first_success(std::move(attempts)), 2);
}

TEST(FirstSuccess, AnAttemptThatThrowsEndsTheRaceWithItsException) {
  std::promise<void> stopped;
  auto was_stopped = stopped.get_future();
  std::vector<AttemptFn<std::string>> attempts;
  attempts.push_back(waits_long(&stopped));
  attempts.push_back([]() -> asio::awaitable<Outcome> {
    throw std::runtime_error("attempt broke");
    co_return Outcome("never");
  });
  try {
    race(std::move(attempts));
    ADD_FAILURE() << "the race ended without the exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "attempt broke");
  }
  // The attempt still waiting was stopped, not waited out.
  EXPECT_EQ(was_stopped.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

}  // namespace
}  // namespace tavik::detail
