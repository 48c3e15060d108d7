#include "commands/session/login_stop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <iterator>
#include <utility>

#include "auth/cli_credential_provider.h"
#include "base/os_error.h"

namespace kivo::cli {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

constexpr auto kNoError = asio::as_tuple(asio::use_awaitable);

// The handler's state: written before the handler is installed and read by
// it, so only lock-free atomics and descriptors. The pipe is made once and
// never closed: a handler still running on another thread as the watch ends
// never writes into a descriptor that was reused.
std::atomic<const std::atomic<bool>*> g_holds_session{nullptr};
std::atomic<int> g_stop_signal{0};
std::atomic<int> g_notify_fd{-1};
int g_read_fd = -1;
std::atomic<bool> g_watching{false};
struct sigaction g_previous[std::size(kLoginStopSignals)]{};

// Only async-signal-safe calls.
extern "C" void on_stop_signal(int signal) {
  const int saved = errno;
  restore_prompt_terminal();
  const std::atomic<bool>* holds = g_holds_session.load();
  if (holds == nullptr || !holds->load()) {
    end_by_default_action(signal);
    errno = saved;
    return;
  }
  int none = 0;
  // A second signal while the login ends what it made: at once.
  if (!g_stop_signal.compare_exchange_strong(none, signal)) ::_exit(128 + signal);
  const char byte = 1;
  // A full pipe already says that a signal came.
  (void)!::write(g_notify_fd.load(), &byte, 1);
  errno = saved;
}

}  // namespace

StopOnSignal::StopOnSignal(const asio::any_io_executor& executor, int read_fd,
                           std::shared_ptr<const std::atomic<bool>> holds_session)
    : readable_(executor, read_fd), holds_session_(std::move(holds_session)) {}

base::Result<std::unique_ptr<StopOnSignal>> StopOnSignal::start(
    const asio::any_io_executor& executor, std::shared_ptr<const std::atomic<bool>> holds_session) {
  if (g_watching.exchange(true)) return base::fail("The login's signals are already watched");
  if (g_read_fd < 0) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      g_watching = false;
      return base::fail(base::os_error(errno).context("Failed to watch for signals"));
    }
    g_read_fd = fds[0];
    g_notify_fd = fds[1];
  }
  char drained[64];
  while (::read(g_read_fd, drained, sizeof drained) > 0) {
  }
  g_stop_signal = 0;
  g_holds_session = holds_session.get();
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  // The other two stay out while the handler runs: one signal at a time
  // decides between a stop and the end.
  for (int signal : kLoginStopSignals) ::sigaddset(&action.sa_mask, signal);
  for (std::size_t i = 0; i < std::size(kLoginStopSignals); ++i) {
    if (::sigaction(kLoginStopSignals[i], &action, &g_previous[i]) != 0) {
      const int error = errno;
      for (std::size_t j = 0; j < i; ++j) ::sigaction(kLoginStopSignals[j], &g_previous[j], nullptr);
      g_holds_session = nullptr;
      g_watching = false;
      return base::fail(base::os_error(error).context("Failed to watch for signals"));
    }
  }
  return std::unique_ptr<StopOnSignal>(new StopOnSignal(executor, g_read_fd, std::move(holds_session)));
}

StopOnSignal::~StopOnSignal() {
  for (std::size_t i = 0; i < std::size(kLoginStopSignals); ++i) {
    ::sigaction(kLoginStopSignals[i], &g_previous[i], nullptr);
  }
  g_holds_session = nullptr;
  // The descriptor stays open for the next watch; a wait still pending ends
  // with operation_aborted.
  boost::system::error_code ignored;
  readable_.cancel(ignored);
  (void)readable_.release();
  g_watching = false;
}

asio::awaitable<int> StopOnSignal::stopped() {
  for (;;) {
    if (int signal = g_stop_signal.load(); signal != 0) co_return signal;
    auto [error] = co_await readable_.async_wait(asio::posix::stream_descriptor::wait_read, kNoError);
    if (error) co_return 0;
    char drained[64];
    while (::read(g_read_fd, drained, sizeof drained) > 0) {
    }
  }
}

LoginTask::State::State(const asio::any_io_executor& executor) : ended(executor) {
  ended.expires_at(asio::steady_timer::time_point::max());
}

LoginTask::LoginTask(const asio::any_io_executor& executor, asio::awaitable<base::Result<void>> task)
    : state_(std::make_shared<State>(executor)) {
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(state_->stop.slot(),
                                              [state = state_](std::exception_ptr error, base::Result<void> outcome) {
                                                state->error = std::move(error);
                                                state->outcome.emplace(std::move(outcome));
                                                state->ended.cancel();
                                              }));
}

asio::awaitable<void> LoginTask::ended() {
  std::shared_ptr<State> state = state_;
  while (!state->outcome) {
    // The timer only wakes the wait: its cancellation is the task's end, or
    // this wait's own, which the loop tells apart.
    (void)co_await state->ended.async_wait(kNoError);
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
  }
}

asio::awaitable<bool> LoginTask::ended_within(std::chrono::steady_clock::duration limit) {
  if (state_->outcome) co_return true;
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto first = co_await (ended() || deadline.async_wait(kNoError));
  co_return first.index() == 0;
}

void LoginTask::stop() {
  if (!state_->outcome) state_->stop.emit(asio::cancellation_type::terminal);
}

base::Result<void> LoginTask::take() {
  if (state_->error) std::rethrow_exception(state_->error);
  return std::move(*state_->outcome);
}

}  // namespace kivo::cli
