// Locks for coroutines: waiting suspends the coroutine, never the thread.
//
// A lock free to take is taken at once, without suspending. Each waiter is
// resumed on its own executor. Ownership passes directly from
// the releaser to the next waiter, so a wake-up can never be lost or stolen.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace base {

namespace asio = boost::asio;

namespace detail {
using Waker = std::move_only_function<void()>;

template <class Handler>
Waker make_waker(Handler&& h) {
  return [h = std::forward<Handler>(h)]() mutable {
    auto ex = asio::get_associated_executor(h);
    asio::post(ex, std::move(h));
  };
}
}  // namespace detail

class AsyncMutex;
class AsyncRwLock;
class AsyncSemaphore;

// Releases a held lock when it goes out of scope.
template <class Release>
class [[nodiscard]] AsyncGuard {
 public:
  AsyncGuard() = default;
  explicit AsyncGuard(Release release) : release_(std::move(release)), held_(true) {}
  AsyncGuard(AsyncGuard&& o) noexcept : release_(std::move(o.release_)), held_(std::exchange(o.held_, false)) {}
  AsyncGuard& operator=(AsyncGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      release_ = std::move(o.release_);
      held_ = std::exchange(o.held_, false);
    }
    return *this;
  }
  AsyncGuard(const AsyncGuard&) = delete;
  AsyncGuard& operator=(const AsyncGuard&) = delete;
  ~AsyncGuard() { unlock(); }
  void unlock() {
    if (held_) {
      held_ = false;
      release_();
    }
  }
  bool owns_lock() const { return held_; }

 private:
  Release release_{};
  bool held_ = false;
};

class AsyncMutex {
 public:
  struct Release {
    AsyncMutex* m = nullptr;
    void operator()() const { m->unlock(); }
  };
  using Guard = AsyncGuard<Release>;

  asio::awaitable<Guard> lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<detail::Waker> waiters_;
};

// A read-write lock that prefers writers: once a writer waits, new readers
// queue behind it, so a stream of readers cannot starve writers.
class AsyncRwLock {
 public:
  struct ReadRelease {
    AsyncRwLock* l = nullptr;
    void operator()() const { l->unlock_shared(); }
  };
  struct WriteRelease {
    AsyncRwLock* l = nullptr;
    void operator()() const { l->unlock(); }
  };
  using ReadGuard = AsyncGuard<ReadRelease>;
  using WriteGuard = AsyncGuard<WriteRelease>;

  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();
  void unlock_shared();
  void unlock();

 private:
  void wake_locked(std::unique_lock<std::mutex>& lock);
  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<detail::Waker> waiting_readers_;
  std::deque<detail::Waker> waiting_writers_;
};

class AsyncSemaphore {
 public:
  struct Release {
    AsyncSemaphore* s = nullptr;
    void operator()() const { s->release(); }
  };
  using Permit = AsyncGuard<Release>;

  explicit AsyncSemaphore(std::size_t permits) : permits_(permits) {}
  asio::awaitable<Permit> acquire();
  bool try_acquire();
  void release();
  std::size_t available();

 private:
  std::mutex mutex_;
  std::size_t permits_;
  std::deque<detail::Waker> waiters_;
};

}  // namespace base
