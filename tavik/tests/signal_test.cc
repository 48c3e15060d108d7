// The wake-up between a connection's writer and the requests that feed it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "transport/async_util.h"

namespace tavik::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Signal, ANotifyWakesOneWaiterAndIsKeptWhenNobodyWaits) {
  asio::io_context io;
  Signal signal(io.get_executor());
  int woken = 0;
  signal.notify();  // nobody waits yet: the next wait takes it
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { woken += co_await signal.wait() ? 1 : 0; }, asio::detached);
  }
  io.run_for(50ms);
  EXPECT_EQ(woken, 1);
  signal.notify();
  io.restart();
  io.run_for(50ms);
  EXPECT_EQ(woken, 2);
}

// A task dropped while the context shuts down may notify a signal whose
// waiter the shutdown has already dropped; that must not touch the waiter.
TEST(Signal, ANotifyWhileTheContextShutsDownIsHarmless) {
  struct NotifyOnDrop {
    Signal* signal;
    ~NotifyOnDrop() { signal->notify(); }
  };
  std::optional<asio::io_context> io(std::in_place);
  // The timer's service is made first, so it is shut down after the
  // channels': the notifier's frame is dropped after the waiter's.
  std::optional<asio::steady_timer> first(std::in_place, *io, 1h);
  auto signal = std::make_shared<Signal>(io->get_executor());
  asio::co_spawn(*io, [signal]() -> asio::awaitable<void> { co_await signal->wait(); }, asio::detached);
  asio::co_spawn(
      *io,
      [signal]() -> asio::awaitable<void> {
        NotifyOnDrop guard{signal.get()};
        asio::steady_timer never(co_await asio::this_coro::executor, 1h);
        co_await never.async_wait(asio::use_awaitable);
      },
      asio::detached);
  io->run_for(50ms);
  first.reset();
  signal.reset();  // the tasks hold it now, as a connection's tasks do
  io.reset();      // shuts down with both tasks still waiting
  SUCCEED();
}

}  // namespace
}  // namespace tavik::detail
