// The shared parts of a client (private to the library).
#pragma once

#include <memory>
#include <mutex>

#include "tavik/client/client.h"
#include "transport/connector.h"
#include "transport/driver.h"
#include "transport/pool.h"

namespace tavik {

struct ClientShared {
  ClientShared(Env e, ChaCha8Rng r) : env(std::move(e)), rng(std::move(r)) {}

  Env env;
  std::vector<Server> servers;
  ClientHeaderSettings headers;
  SdkSet sdks;
  detail::Settings transport;
  std::shared_ptr<detail::SenderPool> pool;               // every request attempt
  std::shared_ptr<detail::SenderPool> pool_fail_if_busy;  // the second pool, fail_if_busy set
  std::mutex rng_lock;
  ChaCha8Rng rng;  // the transport's generator; seeds each send's own
  std::shared_ptr<SessionStore> session_store;
  std::shared_ptr<CookieSender> cookies;
  ProbeChannel probes;
  boost::asio::any_io_executor executor;
  std::shared_ptr<detail::DriverQueue> queue;  // the receiving side, for the driver
};

}  // namespace tavik
