/*
 * Locks and a semaphore that suspend the waiting coroutine, not its thread. An acquiring call
 * tests and changes the state under mutex_, and if it must wait it queues its waker under that
 * same hold, so no release can slip in between. A releasing call records the new owner before it
 * calls the waker, so a resumed coroutine already owns what it waited for and goes straight on to
 * build its guard.
 */
#include "base/sync.h"

#include <vector>

namespace base {

namespace {
// Suspends until `enqueue_or_grant` either grants at once (returns true) or
// stores the waker, which a releaser calls after handing over ownership.
// The operation is made in a statement of its own (g++ 12 destroys a
// capturing lambda inside a co_await operand twice).
template <class F>
asio::awaitable<void> wait_for_grant(F enqueue_or_grant) {
  auto grant = asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto waker = detail::make_waker(std::move(handler));
        // After a false return the waker has been moved into a queue and another thread may
        // already have called it, so it is called here only for an immediate grant.
        if (enqueue_or_grant(waker)) waker();
      },
      asio::use_awaitable);
  co_await std::move(grant);
}
}  // namespace

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await wait_for_grant([this](detail::Waker& waker) {
    std::lock_guard lock(mutex_);
    if (!locked_) {
      locked_ = true;
      return true;
    }
    waiters_.push_back(std::move(waker));
    return false;
  });
  co_return Guard(Release{this});
}

bool AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::unlock() {
  // Lives outside the block below so that it is called once mutex_ is free; the code it resumes
  // may lock mutex_ again.
  detail::Waker next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();  // ownership passes with the lock still marked held
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  co_await wait_for_grant([this](detail::Waker& waker) {
    std::lock_guard lock(mutex_);
    // A queued writer holds back new readers too; otherwise overlapping readers could keep
    // readers_ above 0 and starve it.
    if (!writer_ && waiting_writers_.empty()) {
      ++readers_;
      return true;
    }
    waiting_readers_.push_back(std::move(waker));
    return false;
  });
  co_return ReadGuard(ReadRelease{this});
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  co_await wait_for_grant([this](detail::Waker& waker) {
    std::lock_guard lock(mutex_);
    if (!writer_ && readers_ == 0) {
      writer_ = true;
      return true;
    }
    waiting_writers_.push_back(std::move(waker));
    return false;
  });
  co_return WriteGuard(WriteRelease{this});
}

// Takes the lock held and leaves it released, since the wakers must run without it. With one
// writer and two readers queued, the last active reader's release wakes the writer alone; that
// writer's release then sets readers_ to 2 and wakes both readers. While readers are still active
// and a writer waits, nobody is woken.
void AsyncRwLock::wake_locked(std::unique_lock<std::mutex>& lock) {
  std::vector<detail::Waker> wake;
  if (readers_ == 0 && !writer_ && !waiting_writers_.empty()) {
    writer_ = true;
    wake.push_back(std::move(waiting_writers_.front()));
    waiting_writers_.pop_front();
  } else if (!writer_ && waiting_writers_.empty()) {
    while (!waiting_readers_.empty()) {
      ++readers_;
      wake.push_back(std::move(waiting_readers_.front()));
      waiting_readers_.pop_front();
    }
  }
  lock.unlock();
  for (auto& w : wake) w();
}

void AsyncRwLock::unlock_shared() {
  std::unique_lock lock(mutex_);
  --readers_;
  wake_locked(lock);
}

void AsyncRwLock::unlock() {
  std::unique_lock lock(mutex_);
  writer_ = false;
  wake_locked(lock);
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  co_await wait_for_grant([this](detail::Waker& waker) {
    std::lock_guard lock(mutex_);
    if (permits_ > 0 && waiters_.empty()) {
      --permits_;
      return true;
    }
    waiters_.push_back(std::move(waker));
    return false;
  });
  co_return Permit(Release{this});
}

bool AsyncSemaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (permits_ == 0 || !waiters_.empty()) return false;
  --permits_;
  return true;
}

// With a waiter queued, the permit goes to it directly and permits_ stays as it was, say 0; with
// none, permits_ goes from 0 to 1.
void AsyncSemaphore::release() {
  detail::Waker next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++permits_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

std::size_t AsyncSemaphore::available() {
  std::lock_guard lock(mutex_);
  return permits_;
}

}  // namespace base
