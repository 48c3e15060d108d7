#include "connector.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/error.hpp>

#include "base/descriptor.h"
#include "base/log.h"
#include "base/runtime.h"
#include "first_success.h"
#include "tavik/client/send.h"
#include "tavik/error.h"

namespace tavik::detail {

namespace {

constexpr std::string_view kConnector = "tavik::transport::connector";
constexpr std::string_view kClient = "tavik::client";
constexpr std::string_view kResolverList = "tavik::rt::resolver_list";
constexpr std::string_view kAltRouting = "tavik::alternative_routing";
constexpr std::string_view kDoh = "tavik::doh";

using namespace asio::experimental::awaitable_operators;
using K = SocketErrorKind::Kind;

asio::ip::address address_of(const ResolvedAddr& addr) {
  if (addr.address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr.address);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return asio::ip::address_v4(b);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr.address);
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &in6->sin6_addr, 16);
  return asio::ip::address_v6(b);
}

ResolvedAddr resolved(const std::string& host, const asio::ip::address& ip) {
  ResolvedAddr out;
  out.host = host;
  if (ip.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out.address);
    in->sin_family = AF_INET;
    auto b = ip.to_v4().to_bytes();
    std::memcpy(&in->sin_addr, b.data(), 4);
    out.length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.address);
    in6->sin6_family = AF_INET6;
    auto b = ip.to_v6().to_bytes();
    std::memcpy(&in6->sin6_addr, b.data(), 16);
    out.length = sizeof(sockaddr_in6);
  }
  return out;
}

std::string addr_list_debug(const std::vector<ResolvedAddr>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += list[i].text();
  }
  return out + "]";
}

TransportError connect_error(std::string_view text) {
  return TransportError::irrecoverable(api_error(ErrorKind::Connect, text));
}

UpgradeTarget other_host_target(const TransportSettings& settings) {
  return UpgradeTarget{TlsTarget::other_host(settings.proxy_roots), false, {}};
}


// Starts a connection's task on its strand. The task's own frame holds the
// connection: started from `conn->run()` alone, it would hold only `this`,
// and a connection that every sender had dropped before the task first ran
// would be freed under it.
template <class Connection>
void spawn_connection(const std::shared_ptr<Connection>& conn) {
  asio::co_spawn(
      conn->strand(), [conn]() -> asio::awaitable<void> { co_await conn->run(); }, asio::detached);
}

}  // namespace

bool is_retryable_connect_failure(const TransportError& failure) {
  switch (failure.variant()) {
    case TransportError::Variant::Busy:
    case TransportError::Variant::Cancelled:
      return true;
    case TransportError::Variant::Resolve:
    case TransportError::Variant::TcpConnect:
    case TransportError::Variant::TcpSend:
      return is_retryable_send_kind(*failure.socket_kind());  // the same transient kinds as a resend
    case TransportError::Variant::Irrecoverable:
      return false;
  }
  return false;
}

asio::awaitable<std::expected<std::vector<ResolvedAddr>, SocketErrorKind>> os_lookup(std::string host) {
  using Value = std::expected<std::vector<ResolvedAddr>, SocketErrorKind>;
  using Channel = asio::experimental::concurrent_channel<void(error_code, Value)>;
  auto ex = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(ex, 1);
  auto job = [channel, host] { channel->try_send(error_code{}, system_lookup(host)); };
  if (base::Runtime* rt = base::Runtime::current()) {
    rt->blocking().submit(std::move(job));
  } else {
    std::thread(std::move(job)).detach();
  }
  auto [ec, value] = co_await channel->async_receive(use_tuple);
  if (ec) co_return std::unexpected(SocketErrorKind(K::Interrupted));
  co_return std::move(value);
}

asio::awaitable<Attempt<std::vector<ResolvedAddr>>> resolve_host(Settings settings, ServerHost host) {
  if (host.kind == ServerHost::Kind::Indirect) co_return co_await indirect_lookup(settings, host.name);
  struct Entry {
    std::shared_ptr<Resolver> extra;  // null: the operating system's resolver
    std::string debug() const { return extra ? "Extra(" + extra->debug() + ")" : std::string("Os"); }
  };
  std::vector<Entry> entries;
  for (const auto& r : settings->doh.resolvers_before) entries.push_back({r});
  entries.push_back({nullptr});
  for (const auto& r : settings->doh.resolvers_after) entries.push_back({r});
  // An IPv6 address is looked up without the brackets the URL writes it in;
  // the lookup gives the address back.
  std::string name(host_lookup_name(host.name));
  SocketErrorKind last = K::NotFound;
  for (const Entry& entry : entries) {
    std::expected<std::vector<ResolvedAddr>, SocketErrorKind> found = std::unexpected(SocketErrorKind(K::Timeout));
    if (entry.extra) {
      auto lookup = entry.extra->resolve(name);
      auto raced = co_await (std::move(lookup) || sleep_for(settings->limits.resolver));
      if (raced.index() == 0) {
        auto& ips = std::get<0>(raced);
        if (ips) {
          std::vector<ResolvedAddr> list;
          for (const auto& ip : *ips) list.push_back(resolved(name, ip));
          found = std::move(list);
        } else {
          found = std::unexpected(ips.error());
        }
      }
    } else {
      auto lookup = os_lookup(name);
      auto raced = co_await (std::move(lookup) || sleep_for(settings->limits.resolver));
      if (raced.index() == 0) found = std::move(std::get<0>(raced));
    }
    if (!found) {
      LOG_DEBUG(kResolverList, "resolver failed err={} entry={}", found.error().debug(), entry.debug());
      last = found.error();
      continue;
    }
    if (found->empty()) {
      LOG_DEBUG(kResolverList, "resolver returned no addresses entry={}", entry.debug());
      last = K::NotFound;
      continue;
    }
    co_return std::move(*found);
  }
  co_return std::unexpected(TransportError::resolve(last));
}

asio::awaitable<Attempt<std::vector<ResolvedAddr>>> indirect_lookup(Settings settings, std::string name) {
  LOG_DEBUG(kAltRouting, "resolving name via indirect lookup name={}", name);
  LOG_TRACE(kDoh, "looking up TXT records name={}", name);
  auto txt = co_await doh_lookup(settings, name, kDnsTypeTxt);
  if (!txt) {
    LOG_WARN(kDoh, "failed to lookup TXT record err={}", txt.error().debug());
    co_return std::unexpected(std::move(txt.error()));
  }
  std::vector<std::string> candidates;
  for (const DnsRecordData& data : *txt) {
    LOG_DEBUG(kDoh, "RData {}", data.debug());
    if (data.type != kDnsTypeTxt) continue;
    for (const base::Bytes& s : data.strings) {
      std::string text(s.begin(), s.end());
      if (!base::is_valid_utf8(text) || !is_valid_host_name(text)) continue;
      candidates.push_back(std::move(text));
    }
  }
  {
    std::string list;
    for (const auto& c : candidates) list += (list.empty() ? "" : ", ") + debug_quote(c);
    LOG_DEBUG(kDoh, "found res=[{}]", list);
  }
  std::vector<asio::ip::address> addresses;
  for (const std::string& candidate : candidates) {
    LOG_DEBUG(kAltRouting, "found name={}", candidate);
    LOG_TRACE(kDoh, "looking up IP addresses name={}", candidate);
    auto a = co_await doh_lookup(settings, candidate, kDnsTypeA);
    if (!a) co_return std::unexpected(std::move(a.error()));
    auto aaaa = co_await doh_lookup(settings, candidate, kDnsTypeAaaa);
    if (!aaaa) co_return std::unexpected(std::move(aaaa.error()));
    for (const auto& d : *a) {
      if (d.type == kDnsTypeA && d.address) addresses.push_back(*d.address);
    }
    for (const auto& d : *aaaa) {
      if (d.type == kDnsTypeAaaa && d.address) addresses.push_back(*d.address);
    }
  }
  std::vector<ResolvedAddr> out;
  for (const auto& ip : addresses) out.push_back(resolved(name, ip));
  LOG_DEBUG(kAltRouting, "addresses found res={}", addr_list_debug(out));
  co_return out;
}

asio::awaitable<Attempt<ConnectedStream>> connect_direct(Settings settings, UpgradeTarget target, Server endpoint,
                                                         ResolvedAddr addr, std::span<const std::string_view> offers) {
  LOG_TRACE(kConnector, "dialing {} directly", addr.text());
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  tcp::endpoint ep(address_of(addr), endpoint.port);
  // Opened here rather than by the connect, so that it is close-on-exec
  // before anything can start a program that would inherit the connection.
  boost::system::error_code opened;
  if (socket.open(ep.protocol(), opened); opened) {
    co_return std::unexpected(TransportError::tcp_connect(classify_error_code(opened)));
  }
  base::set_close_on_exec(socket.native_handle());
  auto connect = socket.async_connect(ep, use_tuple);
  auto dialed = co_await (std::move(connect) || sleep_for(settings->limits.tcp_connect));
  if (dialed.index() == 1) co_return std::unexpected(TransportError::tcp_connect(K::Timeout));
  if (auto [ec] = std::get<0>(dialed); ec) co_return std::unexpected(TransportError::tcp_connect(classify_error_code(ec)));
  socket.set_option(tcp::no_delay(true));
  auto plain = std::make_unique<TcpStream>(std::move(socket));
  if (endpoint.scheme == Scheme::Http) {
    LOG_TRACE(kConnector, "not upgrading to TLS");
    co_return ConnectedStream{std::move(plain), std::nullopt};
  }
  LOG_TRACE(kConnector, "upgrading to TLS");
  auto upgrade = tls_upgrade(std::move(plain), target, addr.host, offers);
  auto upgraded = co_await (std::move(upgrade) || sleep_for(settings->limits.tls_handshake));
  if (upgraded.index() == 1) co_return std::unexpected(TransportError::tcp_connect(K::Timeout));
  co_return std::move(std::get<0>(upgraded));
}

asio::awaitable<Attempt<TunnelAnswer>> tunnel_answer(Settings settings, ByteStream& stream_ref,
                                                      std::string tunnel_host, std::uint16_t port) {
  // The proxy connection never selected a protocol: HTTP/1.1.
  LOG_TRACE(kConnector, "defaulting to HTTP/1.1");
  LibRequest req;
  req.method = "CONNECT";
  req.authority = fmt::format("{}:{}", tunnel_host, port);
  for (char c : tunnel_host) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' ||
              c == ']' || c == '_';
    if (!ok) {
      co_return std::unexpected(TransportError::irrecoverable(
          api_error(ErrorKind::Req, base::Error(fmt::format("invalid authority: {}", req.authority)))));
    }
  }
  ByteStream* stream = &stream_ref;
  auto ex = co_await asio::this_coro::executor;
  auto exchange = [stream, ex, req]() -> asio::awaitable<Attempt<TunnelAnswer>> {
    std::string wire = serialize_http1_request(req);
    error_code ec = co_await stream->write_all(asio::buffer(wire));
    if (ec) {
      co_return std::unexpected(library_failure(fmt::format("error writing a request to connection: {}", ec.message()),
                                                LibraryErrorInfo::Category::ChannelClosed));
    }
    ExchangeState state(ex);
    auto parser = std::make_unique<H1ResponseParser>(&state, true);
    std::string pending;
    std::vector<char> buf(4096);
    for (;;) {
      auto [rec, n] = co_await stream->read_some(asio::buffer(buf));
      if (rec) {
        co_return std::unexpected(library_failure("connection closed before message completed"));
      }
      pending.append(buf.data(), n);
      error_code pec;
      std::size_t used = parser->put(pending, pec);
      if (H1ResponseParser::need_more(pec)) continue;
      if (pec) {
        co_return std::unexpected(library_failure(fmt::format("error parsing the response: {}", pec.message())));
      }
      pending.erase(0, used);
      if (parser->done()) {
        if (parser->informational()) {
          state.head = HttpRes{};
          parser = std::make_unique<H1ResponseParser>(&state, true);
          continue;
        }
        co_return TunnelAnswer{state.head.status, !pending.empty()};
      }
    }
  };
  auto sent = exchange();
  auto answered = co_await (std::move(sent) || sleep_for(settings->limits.tunnel));
  if (answered.index() == 1) co_return std::unexpected(TransportError::tcp_send(K::Timeout));
  co_return std::move(std::get<0>(answered));
}

asio::awaitable<Attempt<std::unique_ptr<ByteStream>>> open_http_tunnel(Settings settings, ConnectedStream proxy,
                                                                       std::string tunnel_host, std::uint16_t port) {
  auto answer = co_await tunnel_answer(settings, *proxy.stream, std::move(tunnel_host), port);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->opened()) {
    co_return std::unexpected(
        TransportError::irrecoverable(api_error(ErrorKind::Connect, base::Error("proxy did not open the tunnel"))));
  }
  co_return std::move(proxy.stream);
}

asio::awaitable<Attempt<ConnectedStream>> connect_via_proxy(Settings settings, UpgradeTarget target, Server proxy,
                                                            ResolvedAddr proxy_addr, Server server,
                                                            std::string tunnel_host, std::string tls_name) {
  LOG_DEBUG(kConnector, "attempting proxy connection on {}", proxy_addr.text());
  auto to_proxy = co_await connect_direct(settings, other_host_target(*settings), proxy, proxy_addr, kProxyAlpn);
  if (!to_proxy) co_return std::unexpected(std::move(to_proxy.error()));
  LOG_TRACE(kConnector, "socket connected to {}", proxy_addr.text());
  LOG_TRACE(kConnector, "attempting HTTP tunneling");
  auto tunnel = co_await open_http_tunnel(settings, std::move(*to_proxy), tunnel_host, server.port);
  if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
  LOG_TRACE(kConnector, "socket tunneled to {}", tunnel_host);
  if (server.scheme == Scheme::Http) {
    LOG_TRACE(kConnector, "not upgrading to TLS");
    co_return ConnectedStream{std::move(*tunnel), std::nullopt};
  }
  LOG_TRACE(kConnector, "upgrading to TLS");
  co_return co_await tls_upgrade(std::move(*tunnel), target, tls_name, kServerAlpn);
}

base::Result<std::shared_ptr<SharedSender>> handshake_by_alpn(const TransportSettings& settings,
                                                              ConnectedStream stream) {
  bool h2 = false;
  if (!stream.alpn) {
    LOG_TRACE(kConnector, "defaulting to HTTP/1.1");
  } else if (*stream.alpn == "h2") {
    LOG_TRACE(kConnector, "connecting to server using HTTP/2");
    h2 = true;
  } else if (*stream.alpn == "http/1.1") {
    LOG_TRACE(kConnector, "connecting to server using HTTP/1.1");
  } else {
    std::string bytes;
    for (std::size_t i = 0; i < stream.alpn->size(); ++i) {
      bytes += (i ? ", " : "") + std::to_string(static_cast<unsigned char>((*stream.alpn)[i]));
    }
    LOG_ERROR(kConnector, "unsupported ALPN returned by server alpn=[{}]", bytes);
    return base::fail(api_error(ErrorKind::Connect, alpn_error(*stream.alpn)));
  }
  std::shared_ptr<DriverSender> driver = settings.driver;
  if (h2) {
    auto conn = std::make_shared<H2Connection>(std::move(stream.stream), settings.executor, settings.h2);
    if (auto started = conn->start(); !started) return base::fail(api_error(ErrorKind::Send, started.error()));
    driver->execute([conn] { spawn_connection(conn); });
    return std::make_shared<SharedSender>(conn);
  }
  auto conn = std::make_shared<H1Connection>(std::move(stream.stream), settings.executor);
  driver->execute([conn] { spawn_connection(conn); });
  return std::make_shared<SharedSender>(conn);
}

namespace {

struct ProxyChoice {
  Server proxy;
  std::vector<ResolvedAddr> addrs;
};

std::string tunnel_host_of(const ResolvedAddr& addr) {
  std::string ip = addr.ip_text();
  return addr.address.ss_family == AF_INET6 ? "[" + ip + "]" : ip;
}

asio::awaitable<Attempt<ConnectedStream>> connect_address(Settings settings, UpgradeTarget target, Server server,
                                                          ResolvedAddr addr, std::shared_ptr<ProxyChoice> proxy) {
  if (proxy) {
    LOG_DEBUG(kConnector, "connecting to {} via proxy", addr.text());
    for (const ResolvedAddr& paddr : proxy->addrs) {
      auto r = co_await connect_via_proxy(settings, target, proxy->proxy, paddr, server, tunnel_host_of(addr),
                                          addr.host);
      if (r) co_return std::move(*r);
    }
    co_return std::unexpected(connect_error("failing to connect to proxy"));
  }
  LOG_DEBUG(kConnector, "connecting to {} directly", addr.text());
  co_return co_await connect_direct(settings, target, server, addr, kServerAlpn);
}

}  // namespace

asio::awaitable<Attempt<Connection>> connect_to_server(Settings settings, UpgradeTarget target, Server server) {
  LOG_DEBUG(kConnector, "resolving server {}", server.debug());
  std::shared_ptr<ProxyChoice> proxy;
  if (auto p = select_proxy(settings->proxies, server, settings->env)) {
    auto addrs = co_await resolve_host(settings, p->host);
    if (!addrs) {
      LOG_ERROR(kConnector, "failed to resolve {} err={}", p->host.name, addrs.error().debug());
      co_return std::unexpected(std::move(addrs.error()));
    }
    LOG_DEBUG(kConnector, "resolved {} proxy server address(es)", addrs->size());
    proxy = std::make_shared<ProxyChoice>(ProxyChoice{*p, std::move(*addrs)});
  }
  ConnectedStream stream;
  std::string host_name;
  if (proxy && server.host.kind == ServerHost::Kind::Direct) {
    std::optional<ConnectedStream> got;
    for (const ResolvedAddr& paddr : proxy->addrs) {
      // The tunnel target keeps the brackets of an IPv6 address (it is an
      // authority); the TLS server name is the bare address.
      auto r = co_await connect_via_proxy(settings, target, proxy->proxy, paddr, server, server.host.name,
                                          std::string(host_lookup_name(server.host.name)));
      if (r) {
        got = std::move(*r);
        break;
      }
    }
    if (!got) {
      TransportError failure = connect_error("failing to connect to proxy");
      LOG_DEBUG(kConnector, "failed to dial server via proxy err={}", failure.debug());
      co_return std::unexpected(std::move(failure));
    }
    LOG_DEBUG(kConnector, "socket connected to server via proxy name={}", server.host.name);
    stream = std::move(*got);
    host_name = server.host.name;
  } else {
    auto addrs = co_await resolve_host(settings, server.host);
    if (!addrs) {
      LOG_INFO(kConnector, "failed to resolve {} err={}", server.host.name, addrs.error().debug());
      co_return std::unexpected(std::move(addrs.error()));
    }
    if (addrs->empty()) {
      LOG_WARN(kConnector, "DNS resolution succeeded but returned no address");
      co_return std::unexpected(TransportError::tcp_connect(K::InvalidData));
    }
    LOG_DEBUG(kConnector, "resolved {} server address(es)", addrs->size());
    using Won = std::pair<ConnectedStream, std::string>;
    std::vector<AttemptFn<Won>> attempts;
    for (const ResolvedAddr& addr : *addrs) {
      attempts.push_back([settings, target, server, addr, proxy]() -> asio::awaitable<Attempt<Won>> {
        auto r = co_await connect_address(settings, target, server, addr, proxy);
        if (!r) co_return std::unexpected(std::move(r.error()));
        co_return Won{std::move(*r), addr.host};
      });
    }
    auto won = co_await first_success(std::move(attempts));
    if (!won) {
      LOG_DEBUG(kConnector, "failed to dial server err={}", won.error().debug());
      co_return std::unexpected(std::move(won.error()));
    }
    LOG_DEBUG(kConnector, "socket connected to server name={}", won->second);
    stream = std::move(won->first);
    host_name = won->second;
  }
  auto base = server_url(server, host_name);
  if (!base) co_return std::unexpected(TransportError::irrecoverable(api_error(ErrorKind::Connect, base.error())));
  auto sender = handshake_by_alpn(*settings, std::move(stream));
  if (!sender) co_return std::unexpected(TransportError::irrecoverable(std::move(sender.error())));
  co_return Connection{std::move(*base), std::move(*sender)};
}

asio::awaitable<Attempt<DialedConnection>> connect_with_retry(Settings settings, Server server) {
  int left = 2;
  for (;;) {
    --left;
    LOG_INFO(kClient, "attempting to connect to {}", server.debug());
    UpgradeTarget target{TlsTarget::ostrel_host(settings->verifier, server.host.kind == ServerHost::Kind::Direct),
                         true, [] {
                           return static_cast<std::time_t>(std::chrono::system_clock::now().time_since_epoch() /
                                                           std::chrono::seconds(1));
                         }};
    auto r = co_await connect_to_server(settings, target, server);
    if (r) {
      Server endpoint = server;
      endpoint.path.clear();
      co_return DialedConnection{std::move(endpoint), std::move(*r)};
    }
    if (left > 0 && is_retryable_connect_failure(r.error())) {
      LOG_INFO(kClient, "error while connecting to {}: {}, retrying", server.debug(), r.error().text());
      continue;
    }
    co_return std::unexpected(std::move(r.error()));
  }
}

}  // namespace tavik::detail
