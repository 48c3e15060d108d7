#include "kivo/auth/runtime_adapter.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

namespace kivo::auth {

// Each task runs on a strand of its own: what it awaits and spawns on its own
// executor is serialized with it, as the program's own task is.
base::Result<void> RuntimeAdapter::spawn(boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(boost::asio::make_strand(executor_), std::move(task), boost::asio::detached);
  return {};
}

}  // namespace kivo::auth
