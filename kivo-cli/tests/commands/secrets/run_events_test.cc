#include "commands/secrets/run_events.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>

#include "base/runtime.h"
#include "commands/secrets/child_process.h"

extern char** environ;

namespace kivo::cli {
namespace {

using Kind = RunEvent::Kind;

// SIGINT is blocked in the test's thread before the runtime's workers start,
// so they inherit the mask: a SIGINT sent to the process then stays pending
// until the test takes it, and the watch's own handler runs only where the
// test lets it.
class RunEventsTest : public ::testing::Test {
 public:
  void SetUp() override {
    sigemptyset(&interrupt_);
    sigaddset(&interrupt_, SIGINT);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &interrupt_, &previous_), 0);
    start();
  }
  void TearDown() override {
    stop();
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

  void start() {
    runtime_ = std::move(*base::Runtime::build(2));
    events_ = std::make_shared<EventChannel>(runtime_->executor(), 4);
    auto watch = InterruptWatch::start(runtime_->executor());
    ASSERT_TRUE(watch) << watch.error().message();
    watch_ = std::move(*watch);
  }
  // Ends the watch and takes every SIGINT left pending.
  void stop() {
    watch_.reset();
    events_.reset();
    runtime_->shutdown();
    runtime_.reset();
    const timespec now{};
    while (::sigtimedwait(&interrupt_, nullptr, &now) == SIGINT) {
    }
  }

  void send(Kind kind) { ASSERT_TRUE(events_->try_send(boost::system::error_code{}, RunEvent{kind})); }
  // A SIGINT to the process that no thread takes: it is pending.
  void interrupt_pending() { ASSERT_EQ(::kill(::getpid(), SIGINT), 0); }
  // A SIGINT that the watch's handler has taken, here, before this returns.
  void interrupt_handled() {
    ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &interrupt_, nullptr), 0);
    ASSERT_EQ(::pthread_kill(::pthread_self(), SIGINT), 0);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &interrupt_, nullptr), 0);
  }
  Kind next() { return runtime_->block_on(next_run_event(*events_, *watch_)).kind; }

  sigset_t interrupt_{};
  sigset_t previous_{};
  std::unique_ptr<base::Runtime> runtime_;
  std::shared_ptr<EventChannel> events_;
  std::unique_ptr<InterruptWatch> watch_;
};

// The interrupt's notice goes through the event loop and the end of the
// drain through a blocking thread, so the channel may hold them in either
// order, or only the end of the drain when it is read.
TEST_F(RunEventsTest, AnInterruptThatCameFirstWinsWhateverTheChannelHolds) {
  struct Case {
    std::string name;
    void (RunEventsTest::*interrupt)();  // none when null
    bool drained_first;
    Kind expected;
  };
  const Case cases[] = {
      {"drained, nothing else", nullptr, true, Kind::StreamsDrained},
      {"drained, an interrupt pending for no thread yet", &RunEventsTest::interrupt_pending, true, Kind::Interrupted},
      {"drained, an interrupt already handled", &RunEventsTest::interrupt_handled, true, Kind::Interrupted},
      {"the interrupt's notice first", &RunEventsTest::interrupt_handled, false, Kind::Interrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop();
    start();
    if (c.drained_first) send(Kind::StreamsDrained);
    if (c.interrupt) (this->*c.interrupt)();
    if (!c.drained_first) {
      send(Kind::Interrupted);
      send(Kind::StreamsDrained);
    }
    EXPECT_EQ(next(), c.expected);
  }
}

TEST_F(RunEventsTest, TheChildsEndIsTakenAsItIsWithoutAnInterrupt) {
  send(Kind::ChildEnded);
  EXPECT_EQ(next(), Kind::ChildEnded);
  EXPECT_FALSE(watch_->arrived());
}

TEST_F(RunEventsTest, AnInterruptIsNotifiedOnTheExecutor) {
  std::promise<void> notified;
  watch_->notify([&notified] { notified.set_value(); });
  interrupt_handled();
  notified.get_future().wait();
  EXPECT_TRUE(watch_->arrived());
}

TEST_F(RunEventsTest, OneWatchAtATimeAndTheNextStartsClean) {
  EXPECT_FALSE(InterruptWatch::start(runtime_->executor()));
  interrupt_handled();
  EXPECT_TRUE(watch_->arrived());
  watch_.reset();
  auto next = InterruptWatch::start(runtime_->executor());
  ASSERT_TRUE(next);
  EXPECT_FALSE((*next)->arrived());
  // The signal is set back to what it was before the watch.
  next->reset();
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// Whether an interrupt finds a child left to stop: a child that ended is
// seen as ended before and after its wait reaps it.
TEST(ChildProcessEnd, IsSeenWithoutReapingIt) {
  auto child = spawn_child({"sh", "-c", "read line"}, child_environment(environ, {}));
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_FALSE(child_has_ended(*child)) << "it waits for its input";
  ::close(child->stdin_fd);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(child_has_ended(*child)) << "ended, not reaped yet";
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  EXPECT_TRUE(child_has_ended(*child)) << "reaped";
  for (int fd : {child->stdout_fd, child->stderr_fd, child->pidfd}) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace
}  // namespace kivo::cli
