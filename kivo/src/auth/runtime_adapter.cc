#include "kivo/auth/runtime_adapter.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace kivo::auth {

base::Result<void> RuntimeAdapter::spawn(boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(executor_, std::move(task), boost::asio::detached);
  return {};
}

}  // namespace kivo::auth
