// The runtime services the client uses: the wall clock and timers.
//
// The client runs on the program's one asynchronous runtime; these are the
// only places where it reads the clock or waits for time to pass.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "tavik/common/policy.h"

namespace tavik {

// Nanoseconds since the Unix epoch, at most the largest signed 64-bit value;
// 0 when the system clock reads earlier than the epoch ("failed to get time").
std::uint64_t runtime_now();

// Completes once `d` has passed on the runtime's monotonic clock; durations
// above 946080000 seconds (30 years) are cut to that. Destroying the wait
// before then cancels it.
boost::asio::awaitable<void> runtime_sleep(Duration d);

}  // namespace tavik
