// The client's driver queue: connection tasks handed over by the handshakes
// and started by the driver task. The queue closes when its last sending
// side is gone.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "async_util.h"

namespace tavik::detail {

using DriverTask = std::move_only_function<void()>;

class DriverQueue {
 public:
  explicit DriverQueue(asio::any_io_executor ex) : signal_(ex) {}
  // Hands a task over; once the driver has ended the task is started at once.
  void push(DriverTask task);
  void close();
  // Starts each task as it arrives; returns once the queue is closed.
  asio::awaitable<void> run();

 private:
  std::mutex mutex_;
  std::deque<DriverTask> tasks_;
  bool closed_ = false;
  Signal signal_;
};

// The driver task over a queue it keeps alive.
asio::awaitable<void> run_driver(std::shared_ptr<DriverQueue> queue);

// A sending side of the queue; the queue closes when the last one is dropped.
class DriverSender {
 public:
  explicit DriverSender(std::shared_ptr<DriverQueue> queue) : queue_(std::move(queue)) {}
  ~DriverSender() { queue_->close(); }
  DriverSender(const DriverSender&) = delete;
  DriverSender& operator=(const DriverSender&) = delete;
  void execute(DriverTask task) { queue_->push(std::move(task)); }
  const std::shared_ptr<DriverQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<DriverQueue> queue_;
};

}  // namespace tavik::detail
