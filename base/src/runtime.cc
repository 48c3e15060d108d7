#include "base/runtime.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <system_error>

namespace base {
namespace {
std::atomic<Runtime*> g_runtime{nullptr};
constexpr auto kIdleTimeout = std::chrono::seconds(10);
}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  if (jobs_.size() <= idle_ || threads_.size() >= max_threads_) {
    lock.unlock();
    cv_.notify_one();
    return;
  }
  threads_.emplace_back([this] { worker(); });
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (jobs_.empty() && !stopping_) {
      ++idle_;
      bool woke = cv_.wait_for(lock, kIdleTimeout, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      // An idle thread stays: threads are joined at shutdown, and the pool
      // only grows while every thread is busy.
      (void)woke;
    }
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

void BlockingPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    jobs_.clear();
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

Runtime::Runtime(std::size_t max_blocking) : blocking_(max_blocking) {}

Result<std::unique_ptr<Runtime>> Runtime::build(std::size_t workers, std::size_t max_blocking) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> rt(new Runtime(max_blocking));
  rt->guard_.emplace(rt->io_.get_executor());
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      rt->workers_.emplace_back([io = &rt->io_] { io->run(); });
    }
  } catch (const std::system_error& e) {
    rt->shutdown();
    return fail(fmt::format("Failed building the Runtime: {}", e.what()));
  }
  Runtime* expected = nullptr;
  g_runtime.compare_exchange_strong(expected, rt.get());
  return rt;
}

void Runtime::work_here() noexcept { io_.run(); }

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  blocking_.shutdown();
}

Runtime::~Runtime() {
  shutdown();
  Runtime* self = this;
  g_runtime.compare_exchange_strong(self, nullptr);
}

Runtime* Runtime::current() { return g_runtime.load(); }

}  // namespace base
