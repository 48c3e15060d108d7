// How the session store starts its background persist tasks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace kivo::auth {

class TaskSpawner {
 public:
  virtual ~TaskSpawner() = default;
  // Starts the task, detached; nobody waits for its end.
  virtual base::Result<void> spawn(boost::asio::awaitable<void> task) = 0;
  virtual bool can_spawn() const = 0;
};

// Runs tasks on the program's runtime, through the given executor. It never
// refuses a task.
class RuntimeAdapter final : public TaskSpawner {
 public:
  explicit RuntimeAdapter(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  base::Result<void> spawn(boost::asio::awaitable<void> task) override;
  bool can_spawn() const override { return true; }

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace kivo::auth
