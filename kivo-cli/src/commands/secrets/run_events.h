// What `run` waits for while its child runs and while the child's streams
// are drained, and the watch of Ctrl+C that decides between them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <exception>
#include <functional>
#include <memory>

#include "base/result.h"

namespace kivo::cli {

// One event of the wait: the child's end (or the wait's failure), the end
// of both copiers, or Ctrl+C.
struct RunEvent {
  enum class Kind { ChildEnded, WaitFailed, StreamsDrained, Interrupted } kind = Kind::ChildEnded;
  int value = 0;  // the wait status, or the wait's errno
  bool stdout_ok = true;
  bool stderr_ok = true;
  std::exception_ptr worker_failure;
};
using EventChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, RunEvent)>;

// Watches SIGINT for as long as it lives (one watch at a time in the
// process), with a handler of its own that only notes the signal.
//
// The note is what makes the order of events sound: the end of the drain is
// sent by a blocking thread, the interrupt by the handler through the event
// loop, so the channel may hold them in either order even when the signal
// came first. `arrived()` answers from the note itself and from the signals
// still pending for a thread, so an interrupt delivered before a check is
// seen by it, however late its notification comes.
class InterruptWatch {
 public:
  // Installs the handler; fails when the handler or its pipe cannot be set
  // up.
  static base::Result<std::unique_ptr<InterruptWatch>> start(const boost::asio::any_io_executor& executor);
  ~InterruptWatch();

  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Calls `on_interrupt` once, on the executor, after the first SIGINT that
  // comes while the watch lives (at once when one came already).
  void notify(std::function<void()> on_interrupt);

  // Whether a SIGINT has been sent to the process since the watch started:
  // handled already, or generated and not yet delivered to a thread.
  bool arrived() const;

 private:
  InterruptWatch(const boost::asio::any_io_executor& executor, int read_fd);

  boost::asio::posix::stream_descriptor readable_;
};

// The next event of `events`, read as an interrupt when `watch` has seen one
// by the time it is received: an interrupt is never lost to an event that
// overtook it in the channel.
boost::asio::awaitable<RunEvent> next_run_event(EventChannel& events, const InterruptWatch& watch);

}  // namespace kivo::cli
