#include "tavik/https_get.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <memory>

#include "base/log.h"
#include "connector.h"
#include "h1.h"
#include "base/strand_task.h"
#include "tavik/url.h"

namespace tavik {

namespace {

using namespace detail;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kLog = "tavik::https_get";
constexpr int kMaxRedirects = 5;
// Without a time limit each step takes as long as the network needs: the
// download of a whole program may take minutes.
constexpr Duration kNoStepLimit = std::chrono::hours(24);

base::Result<Url> https_target(std::string_view text) {
  auto url = parse_url(text);
  if (!url || url->scheme != "https") return base::fail(fmt::format("Invalid download address {}", text));
  url->fragment.reset();  // never sent
  return std::move(*url);
}

// A redirect's target: an absolute https address, or a path on the same host.
base::Result<Url> redirect_target(const Url& from, const std::string& location) {
  if (location.starts_with("/") && !location.starts_with("//")) {
    auto url = https_target(fmt::format("https://{}{}", from.authority(), location));
    if (!url) return base::fail(fmt::format("Invalid download address {}", location));
    return url;
  }
  return https_target(location);
}

// The roots of OpenSSL's default locations, as SSL_CERT_FILE and SSL_CERT_DIR
// name them when the download starts.
UpgradeTarget download_target(const TransportSettings& settings) {
  return UpgradeTarget{TlsTarget::other_host(settings.proxy_roots), false, {}};
}

Settings settings_for(asio::any_io_executor executor, EnvLookup env, Duration step_limit) {
  auto settings = std::make_shared<TransportSettings>();
  settings->executor = std::move(executor);
  settings->env = std::move(env);
  settings->limits = SetupLimits{step_limit, step_limit, step_limit, step_limit, step_limit};
  // No proxy over TLS is taken: these are the download's own roots.
  settings->proxy_roots = std::make_shared<const CustomServerVerifier>(RootStore::system_default());
  return settings;
}

Server server_of(const Url& url, Scheme scheme) {
  Server server;
  server.host = {ServerHost::Kind::Direct, url.host};
  server.port = url.port_or_default();
  server.scheme = scheme;
  return server;
}

// The proxy that HTTPS_PROXY names for the server, unless NO_PROXY excludes it.
base::Result<std::optional<Server>> proxy_for(const TransportSettings& settings, const Server& server) {
  if (!env_var_any_case(settings.env, "HTTPS_PROXY")) return std::optional<Server>{};
  ProxySetting setting{ProxySetting::FromEnv{proxy_env_var_name(settings.env, "HTTPS_PROXY")}};
  auto proxy = select_proxy(setting, server, settings.env);
  if (proxy && proxy->scheme != Scheme::Http) return base::fail("Only plain-HTTP proxies are supported");
  return proxy;
}

// A plain TCP stream to the host, each of its addresses in turn.
asio::awaitable<base::Result<std::unique_ptr<ByteStream>>> dial(Settings settings, ServerHost host,
                                                                std::uint16_t port) {
  const std::string name(host_lookup_name(host.name));
  auto addrs = co_await resolve_host(settings, host);
  if (!addrs) co_return base::fail(addrs.error().to_error().context(fmt::format("Failed to resolve {}", name)));
  Server endpoint{host, port, Scheme::Http, "/"};  // TLS, if any, comes after
  std::optional<TransportError> last;
  for (const ResolvedAddr& addr : *addrs) {
    auto connected = co_await connect_direct(settings, download_target(*settings), endpoint, addr, {});
    if (connected) co_return std::move(connected->stream);
    last = std::move(connected.error());
  }
  base::Error cause = last ? last->to_error() : TransportError::tcp_connect(SocketErrorKind::Kind::NotFound).to_error();
  co_return base::fail(std::move(cause).context(fmt::format("Failed to connect to {}", name)));
}

asio::awaitable<base::Result<std::unique_ptr<ByteStream>>> open_tunnel(Settings settings, const Server& proxy,
                                                                       const Url& url) {
  LOG_DEBUG(kLog, "downloading through the proxy {}:{}", host_lookup_name(proxy.host.name), proxy.port);
  auto stream = co_await dial(settings, proxy.host, proxy.port);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto answer = co_await tunnel_answer(settings, **stream, url.host, url.port_or_default());
  if (!answer) co_return base::fail(answer.error().to_error().context("Failed to reach the proxy"));
  if (answer->status < 200 || answer->status > 299) {
    co_return base::fail(fmt::format("The proxy refused the tunnel with status {}", answer->status));
  }
  if (answer->early_bytes) co_return base::fail("The proxy sent data before the tunnel was open");
  co_return std::move(*stream);
}

asio::awaitable<base::Result<std::unique_ptr<ByteStream>>> open_tls(Settings settings,
                                                                    std::unique_ptr<ByteStream> stream,
                                                                    const Url& url) {
  const std::string name(host_lookup_name(url.host));
  std::string refused;
  auto tls = co_await tls_upgrade(std::move(stream), download_target(*settings), name, {}, &refused);
  if (!tls) {
    base::Error cause = refused.empty() ? tls.error().to_error() : base::Error(refused);
    co_return base::fail(std::move(cause).context(fmt::format("TLS failure with {}", name)));
  }
  co_return std::move(tls->stream);
}

std::optional<std::uint64_t> content_length_of(const HttpRes& head) {
  auto text = head.header("content-length");
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return value;
}

base::Error too_large(std::uint64_t size, std::uint64_t max) {
  return base::Error(fmt::format("Response body too large ({} bytes, max {})", size, max));
}

// One request; a redirect gives its location and leaves `out` alone.
asio::awaitable<base::Result<std::optional<std::string>>> get_once(Settings settings, const Url& url,
                                                                   const HttpGetOptions& options,
                                                                   HttpGetResponse& out) {
  const Server server = server_of(url, Scheme::Https);
  auto proxy = proxy_for(*settings, server);
  if (!proxy) co_return std::unexpected(std::move(proxy.error()));
  // Two statements: GCC 12 mishandles co_await inside a conditional expression.
  base::Result<std::unique_ptr<ByteStream>> plain = base::fail("not connected");
  if (*proxy) {
    plain = co_await open_tunnel(settings, **proxy, url);
  } else {
    plain = co_await dial(settings, server.host, server.port);
  }
  if (!plain) co_return std::unexpected(std::move(plain.error()));
  auto stream = co_await open_tls(settings, std::move(*plain), url);
  if (!stream) co_return std::unexpected(std::move(stream.error()));

  auto conn = std::make_shared<H1Connection>(std::move(*stream), settings->executor);
  asio::co_spawn(
      conn->strand(), [conn]() -> asio::awaitable<void> { co_await conn->run(); }, asio::detached);
  // The connection closes once this request is over, however it ends.
  struct Release {
    std::shared_ptr<H1Connection> conn;
    ~Release() { conn->release_handle(); }
  } release{conn};

  LibRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = {
      {"host", url.authority()}, {"user-agent", "kivo-cli"}, {"accept-encoding", "identity"}, {"connection", "close"}};
  auto answer = co_await conn->exchange(std::move(request));
  if (!answer) co_return base::fail(answer.error().to_error().context("Failed to read the response"));

  const HttpRes& head = answer->head;
  if (head.status >= 300 && head.status < 400 && head.status != 304) {
    if (auto location = head.header("location")) co_return std::optional<std::string>(std::string(*location));
  }
  out.status = head.status;
  out.content_length = content_length_of(head);
  if (out.content_length && *out.content_length > options.max_body_bytes) {
    co_return base::fail(too_large(*out.content_length, options.max_body_bytes));
  }
  for (;;) {
    auto chunk = co_await answer->body->next_chunk();
    if (!chunk) {
      co_return base::fail(std::move(chunk.error()).context_of(BodyReadFailed{}, "Failed to read the response body"));
    }
    if (!*chunk) break;
    const base::Bytes& piece = **chunk;
    if (piece.empty()) continue;
    if (out.body_size + piece.size() > options.max_body_bytes) {
      co_return base::fail(too_large(out.body_size + piece.size(), options.max_body_bytes));
    }
    if (options.sink) {
      if (auto taken = options.sink(piece); !taken) co_return std::unexpected(std::move(taken.error()));
    } else {
      out.body.insert(out.body.end(), piece.begin(), piece.end());
    }
    out.body_size += piece.size();
    if (options.progress) options.progress(out.body_size, out.content_length);
  }
  co_return std::optional<std::string>();
}

asio::awaitable<base::Result<HttpGetResponse>> get_following(Url url, HttpGetOptions options, Settings settings) {
  HttpGetResponse out;
  for (int hops = 0;; ++hops) {
    auto location = co_await get_once(settings, url, options, out);
    if (!location) co_return std::unexpected(std::move(location.error()));
    if (!*location) co_return std::move(out);
    if (hops == kMaxRedirects) co_return base::fail("Too many redirects");
    auto next = redirect_target(url, **location);
    if (!next) co_return std::unexpected(std::move(next.error()));
    LOG_DEBUG(kLog, "redirected to {}", **location);
    url = std::move(*next);
  }
}

asio::awaitable<base::Result<HttpGetResponse>> get_within_limit(Url url, HttpGetOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto limit = options.time_limit;
  auto settings = settings_for(executor, process_env(), limit ? Duration(*limit) : kNoStepLimit);
  if (!limit) co_return co_await get_following(std::move(url), std::move(options), std::move(settings));
  // The time limit covers everything, the name lookups included: a resolver
  // that does not answer must not hold the command.
  auto raced = co_await (get_following(std::move(url), std::move(options), std::move(settings)) || sleep_for(*limit));
  if (raced.index() == 1) co_return base::fail("Download timed out");
  co_return std::move(std::get<0>(raced));
}

}  // namespace

asio::awaitable<base::Result<HttpGetResponse>> https_get(std::string url, HttpGetOptions options) {
  auto target = https_target(url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // On a strand of its own: the race with the time limit and the steps of
  // the connection must not run at once on several threads of the caller's
  // pool.
  auto executor = co_await asio::this_coro::executor;
  co_return co_await base::run_on_strand(std::move(executor), get_within_limit(std::move(*target), std::move(options)));
}

}  // namespace tavik
