// What stops a login from the service's session on: SIGINT, SIGTERM and
// SIGHUP (Ctrl+C, a kill, a closed terminal), and the login's own steps run
// as a task that the stop can cancel and wait for within a bound.
//
// A signal that comes while the login holds its session (the session the
// service made for it, kept in memory until every file it needs is stored)
// stops the login: the login ends what it made and the process exits with
// 128 + the signal's number. A signal at any other time ends the process at
// once, as the signal's default action does, and so does a second signal
// while a stopped login ends what it made. A terminal whose echo a prompt
// turned off gets its settings back in every case.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>

#include "base/result.h"

namespace kivo::cli {

// The signals that stop a login.
inline constexpr int kLoginStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The watch of the three signals, for as long as it lives (one at a time in
// the process), with a handler of its own in place of the default actions.
class StopOnSignal {
 public:
  // Installs the handler. `holds_session` says, when a signal comes,
  // whether it stops the login (true) or ends the process at once (false).
  // Fails when the handler or its pipe cannot be set up.
  static base::Result<std::unique_ptr<StopOnSignal>> start(const boost::asio::any_io_executor& executor,
                                                           std::shared_ptr<const std::atomic<bool>> holds_session);
  // Puts the actions from before back.
  ~StopOnSignal();

  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

  // The number of the signal that stopped the login, once one did; ends
  // without one (0) when cancelled.
  boost::asio::awaitable<int> stopped();

 private:
  StopOnSignal(const boost::asio::any_io_executor& executor, int read_fd,
               std::shared_ptr<const std::atomic<bool>> holds_session);

  boost::asio::posix::stream_descriptor readable_;
  std::shared_ptr<const std::atomic<bool>> holds_session_;
};

// A task spawned on the caller's executor (the caller's strand, where every
// stop of it is emitted), that the caller can wait for, within a bound or
// not, and stop at its current wait.
class LoginTask {
 public:
  LoginTask(const boost::asio::any_io_executor& executor, boost::asio::awaitable<base::Result<void>> task);

  // Until the task ended; ends early when cancelled.
  boost::asio::awaitable<void> ended();
  // Whether the task ended within `limit`.
  boost::asio::awaitable<bool> ended_within(std::chrono::steady_clock::duration limit);
  // Cancels what the task waits for now (and, since a cancelled coroutine
  // awaits nothing more, the rest of it); one that ended is left alone.
  void stop();
  // The task's outcome, once it ended; its exception is thrown again.
  base::Result<void> take();

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& executor);
    boost::asio::steady_timer ended;  // cancelled when the task ends
    boost::asio::cancellation_signal stop;
    std::optional<base::Result<void>> outcome;
    std::exception_ptr error;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kivo::cli
