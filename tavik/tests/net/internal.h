// Transport settings for tests of the connector and the connections.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness.h"
#include "transport/connector.h"

namespace tavik::testing {

// Without `trust_ca` the root store is built from an empty list, so the test authority's
// certificates have nothing to chain to.
inline std::shared_ptr<detail::TransportSettings> test_settings(bool trust_ca = true) {
  auto s = std::make_shared<detail::TransportSettings>();
  s->executor = runtime().executor();
  // Answers "not set" for every name, which keeps the machine's own environment out of these
  // settings.
  s->env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  std::vector<base::Bytes> roots;
  if (trust_ca) roots.push_back(pki().ca_der);
  s->proxy_roots = new_proxy_root_store(roots);
  s->verifier = new_api_verifier(Env::custom(std::make_shared<StaticServersEnv>(std::vector<Server>{})), s->proxy_roots);
  // The sender and the driver coroutine must share this one queue. The coroutine is detached, so
  // nothing waits for it to end.
  auto queue = std::make_shared<detail::DriverQueue>(runtime().executor());
  s->driver = std::make_shared<detail::DriverSender>(queue);
  boost::asio::co_spawn(runtime().executor(), detail::run_driver(queue), boost::asio::detached);
  return s;
}

// Runs `task` on a strand of the test runtime and waits for it.
template <class T>
T run_on_strand(boost::asio::awaitable<T> task) {
  // The runtime has four workers; the strand keeps the task's steps from running at the same time.
  auto strand = boost::asio::make_strand(runtime().executor());
  return runtime().block_on(boost::asio::co_spawn(strand, std::move(task), boost::asio::use_awaitable));
}

inline detail::UpgradeTarget api_target(const detail::TransportSettings& s) {
  return detail::UpgradeTarget{TlsTarget::ostrel_host(s.verifier, true), true, {}};
}

}  // namespace tavik::testing
