// The connector: from a server record to a ready HTTP connection. Name
// resolution (resolver list, alternative routing through DNS-over-HTTPS),
// the proxy choice, the address race, the CONNECT tunnel, the TLS upgrade
// and the protocol choice by ALPN.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "driver.h"
#include "sender.h"
#include "stream.h"
#include "tavik/client/headers.h"
#include "tavik/dns.h"
#include "tavik/doh.h"
#include "tavik/env/env.h"
#include "tavik/proxy.h"
#include "tavik/resolver.h"
#include "tavik/tls/verifier.h"
#include "tls.h"

namespace tavik::detail {

// Time limits of the set-up (the fixed values of the client; tests shorten them).
struct SetupLimits {
  Duration tcp_connect = std::chrono::seconds(5);
  Duration tls_handshake = std::chrono::seconds(3);
  Duration tunnel = std::chrono::seconds(5);
  Duration resolver = std::chrono::seconds(3);
  Duration doh_query = std::chrono::seconds(4);
};

struct TransportSettings {
  asio::any_io_executor executor;
  std::vector<ProxySetting> proxies;
  EnvLookup env;
  DohSettings doh;
  std::shared_ptr<const OstrelApiVerifier> verifier;
  std::shared_ptr<const CustomServerVerifier> proxy_roots;
  std::shared_ptr<DriverSender> driver;
  H2Settings h2;
  SetupLimits limits;
};
using Settings = std::shared_ptr<const TransportSettings>;

// A ready connection: the base URL it was dialed for and its sender.
struct Connection {
  Url base_url;
  std::shared_ptr<SharedSender> sender;
};

template <class T>
using Attempt = std::expected<T, TransportError>;

// Whether `connect_with_retry` tries again after this failure.
bool is_retryable_connect_failure(const TransportError& failure);

asio::awaitable<Attempt<std::vector<ResolvedAddr>>> resolve_host(Settings settings, ServerHost host);

// The operating system's lookup on the blocking pool.
asio::awaitable<std::expected<std::vector<ResolvedAddr>, SocketErrorKind>> os_lookup(std::string host);

asio::awaitable<Attempt<std::vector<ResolvedAddr>>> indirect_lookup(Settings settings, std::string name);

asio::awaitable<Attempt<ConnectedStream>> connect_direct(Settings settings, UpgradeTarget target, Server endpoint,
                                                         ResolvedAddr addr, std::span<const std::string_view> offers);

asio::awaitable<Attempt<ConnectedStream>> connect_via_proxy(Settings settings, UpgradeTarget target, Server proxy,
                                                            ResolvedAddr proxy_addr, Server server,
                                                            std::string tunnel_host, std::string tls_name);

// The proxy's answer to CONNECT.
struct TunnelAnswer {
  std::uint16_t status = 0;
  bool early_bytes = false;  // bytes came after the answer's head, before the tunnel could open
  bool opened() const { return status >= 200 && status <= 299 && !early_bytes; }
};
// The CONNECT exchange over the proxy stream.
asio::awaitable<Attempt<TunnelAnswer>> tunnel_answer(Settings settings, ByteStream& stream, std::string tunnel_host,
                                                     std::uint16_t port);

// The CONNECT exchange over the proxy stream; the stream itself is the tunnel.
asio::awaitable<Attempt<std::unique_ptr<ByteStream>>> open_http_tunnel(Settings settings, ConnectedStream proxy,
                                                                       std::string tunnel_host, std::uint16_t port);

// Starts the HTTP client connection chosen by the selected protocol and
// hands its task to the driver.
base::Result<std::shared_ptr<SharedSender>> handshake_by_alpn(const TransportSettings& settings,
                                                              ConnectedStream stream);

asio::awaitable<Attempt<Connection>> connect_to_server(Settings settings, UpgradeTarget target, Server server);

struct DialedConnection {
  Server endpoint;  // the server with an empty path: the pool's key
  Connection connection;
};
asio::awaitable<Attempt<DialedConnection>> connect_with_retry(Settings settings, Server server);

// One DNS-over-HTTPS lookup raced over the configured servers: the data of
// the winning answer's records, in order.
asio::awaitable<Attempt<std::vector<DnsRecordData>>> doh_lookup(Settings settings, std::string name,
                                                               std::uint16_t type);

}  // namespace tavik::detail
