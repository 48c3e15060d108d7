#include "commands/secrets/run_events.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>

#include "base/os_error.h"

namespace kivo::cli {

namespace {

namespace asio = boost::asio;

// The handler's state: written before the handler is installed and read by
// it, so only lock-free atomics and a descriptor. The pipe is made once and
// never closed: a handler still running on another thread as the watch ends
// can then never write into a descriptor that was reused.
std::atomic<unsigned> g_interrupts{0};
std::atomic<int> g_notify_fd{-1};
int g_read_fd = -1;
std::atomic<bool> g_watching{false};
struct sigaction g_previous {};

extern "C" void note_interrupt(int) {
  const int saved = errno;
  g_interrupts.fetch_add(1);
  const char byte = 1;
  // A full pipe already says that an interrupt came.
  (void)!::write(g_notify_fd.load(), &byte, 1);
  errno = saved;
}

}  // namespace

InterruptWatch::InterruptWatch(const asio::any_io_executor& executor, int read_fd) : readable_(executor, read_fd) {}

base::Result<std::unique_ptr<InterruptWatch>> InterruptWatch::start(const asio::any_io_executor& executor) {
  if (g_watching.exchange(true)) return base::fail("Ctrl+C is already being watched");
  if (g_read_fd < 0) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      g_watching = false;
      return base::fail(base::os_error(errno).context("Failed to watch for Ctrl+C"));
    }
    g_read_fd = fds[0];
    g_notify_fd = fds[1];
  }
  // What an earlier watch was told is not this one's.
  char drained[64];
  while (::read(g_read_fd, drained, sizeof drained) > 0) {
  }
  g_interrupts = 0;
  struct sigaction action {};
  action.sa_handler = note_interrupt;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGINT, &action, &g_previous) != 0) {
    const int error = errno;
    g_watching = false;
    return base::fail(base::os_error(error).context("Failed to watch for Ctrl+C"));
  }
  return std::unique_ptr<InterruptWatch>(new InterruptWatch(executor, g_read_fd));
}

InterruptWatch::~InterruptWatch() {
  ::sigaction(SIGINT, &g_previous, nullptr);
  // The descriptor stays open for the next watch; a wait still pending
  // ends with operation_aborted.
  boost::system::error_code ignored;
  readable_.cancel(ignored);
  (void)readable_.release();
  g_watching = false;
}

void InterruptWatch::notify(std::function<void()> on_interrupt) {
  readable_.async_wait(asio::posix::stream_descriptor::wait_read,
                       [on_interrupt = std::move(on_interrupt)](const boost::system::error_code& error) {
                         if (!error) on_interrupt();
                       });
}

bool InterruptWatch::arrived() const {
  // With SIGINT blocked in this thread, one that was sent and that no
  // thread has taken yet shows as pending; setting the mask back delivers
  // it here, to the handler.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
  sigset_t pending;
  sigemptyset(&pending);
  const bool waiting = ::sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return waiting || g_interrupts.load() > 0;
}

asio::awaitable<RunEvent> next_run_event(EventChannel& events, const InterruptWatch& watch) {
  auto [error, event] = co_await events.async_receive(asio::as_tuple(asio::use_awaitable));
  // The channel is never closed or cancelled while it is waited for.
  (void)error;
  if (event.kind != RunEvent::Kind::Interrupted && watch.arrived()) co_return RunEvent{RunEvent::Kind::Interrupted};
  co_return std::move(event);
}

}  // namespace kivo::cli
