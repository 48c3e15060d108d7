#include "driver.h"

#include "base/log.h"

namespace tavik::detail {

void DriverQueue::push(DriverTask task) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      tasks_.push_back(std::move(task));
      signal_.notify();
      return;
    }
  }
  task();
}

void DriverQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  signal_.notify();
}

asio::awaitable<void> DriverQueue::run() {
  for (;;) {
    std::deque<DriverTask> batch;
    bool closed;
    {
      std::lock_guard lock(mutex_);
      batch.swap(tasks_);
      closed = closed_;
    }
    for (auto& task : batch) {
      try {
        task();
      } catch (const std::exception& e) {
        LOG_ERROR("tavik::client", "Failed to spawn a tavik background task: {}", e.what());
      }
    }
    if (closed) co_return;
    co_await signal_.wait();
  }
}

asio::awaitable<void> run_driver(std::shared_ptr<DriverQueue> queue) { co_await queue->run(); }

}  // namespace tavik::detail
