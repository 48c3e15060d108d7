#include "http_get.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <tuple>

#include "base/log.h"
#include "base/descriptor.h"
#include "tavik/client/headers.h"
#include "tavik/env/env.h"
#include "tavik/proxy.h"
#include "tavik/tls/verifier.h"
#include "tavik/url.h"

namespace kivo::cli {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr const char* kLog = "kivo_cli::http_get";
constexpr int kMaxRedirects = 5;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

class Deadline {
 public:
  explicit Deadline(std::optional<Clock::duration> limit) {
    if (limit) at_ = Clock::now() + *limit;
  }
  const std::optional<Clock::time_point>& at() const { return at_; }
  // Arms the stream's timer for the next operation.
  void arm(beast::tcp_stream& stream) const {
    if (at_) {
      stream.expires_at(*at_);
    } else {
      stream.expires_never();
    }
  }
  bool passed() const { return at_ && Clock::now() >= *at_; }

 private:
  std::optional<Clock::time_point> at_;
};

base::Error io_error(const Deadline& deadline, const boost::system::error_code& ec, std::string_view what) {
  if (ec == beast::error::timeout || deadline.passed()) return base::Error("Download timed out");
  return base::Error(ec.message()).context(std::string(what));
}

std::string tls_error_text(const boost::system::error_code& ec, const SSL* ssl) {
  if (auto refused = tavik::tls_verify_failure(ssl)) return refused->message();
  return ec.message();
}

struct Target {
  std::string host;  // as name lookup and certificates take it
  std::uint16_t port = 443;
  std::string authority;
  std::string request_target;
};

base::Result<Target> https_target(std::string_view text) {
  auto url = tavik::parse_url(text);
  if (!url || url->scheme != "https") return base::fail(fmt::format("Invalid download address {}", text));
  Target t;
  t.host = std::string(tavik::host_lookup_name(url->host));
  t.port = url->port_or_default();
  t.authority = url->authority();
  t.request_target = url->target();
  return t;
}

// The proxy that HTTPS_PROXY names for the host, unless NO_PROXY excludes it.
base::Result<std::optional<tavik::Server>> proxy_for(const Target& target) {
  tavik::EnvLookup env = tavik::process_env();
  if (!tavik::env_var_any_case(env, "HTTPS_PROXY")) return std::optional<tavik::Server>{};
  tavik::ProxySetting setting{tavik::ProxySetting::FromEnv{tavik::proxy_env_var_name(env, "HTTPS_PROXY")}};
  tavik::Server server;
  server.host = {tavik::ServerHost::Kind::Direct, std::string(tavik::host_url_text(target.host))};
  server.port = target.port;
  auto proxy = tavik::select_proxy(setting, server, env);
  if (proxy && proxy->scheme != tavik::Scheme::Http) return base::fail("Only plain-HTTP proxies are supported");
  return proxy;
}

asio::awaitable<base::Result<void>> connect_tcp(beast::tcp_stream& stream, const std::string& host,
                                                std::uint16_t port, const Deadline& deadline) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  // The name lookup counts within the time limit too: a resolver that does
  // not answer must not hold the command.
  asio::steady_timer limit(executor);
  if (deadline.at()) {
    limit.expires_at(*deadline.at());
    limit.async_wait([&resolver](const boost::system::error_code& ec) {
      if (!ec) resolver.cancel();
    });
  }
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
  limit.cancel();
  if (rec) co_return std::unexpected(io_error(deadline, rec, fmt::format("Failed to resolve {}", host)));
  // Each address in turn, the socket opened here so that it is close-on-exec
  // before a program started later could inherit it.
  boost::system::error_code cec = asio::error::host_not_found;
  for (const auto& entry : results) {
    stream.close();
    if (stream.socket().open(entry.endpoint().protocol(), cec); cec) continue;
    base::set_close_on_exec(stream.socket().native_handle());
    deadline.arm(stream);
    std::tie(cec) = co_await stream.async_connect(entry.endpoint(), use_tuple);
    if (!cec || cec == beast::error::timeout) break;
  }
  if (cec) co_return std::unexpected(io_error(deadline, cec, fmt::format("Failed to connect to {}", host)));
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> open_tunnel(beast::tcp_stream& stream, const Target& target,
                                                const Deadline& deadline) {
  // CONNECT always names the port.
  std::string tunnel = fmt::format("{}:{}", tavik::host_url_text(target.host), target.port);
  http::request<http::empty_body> req{http::verb::connect, tunnel, 11};
  req.set(http::field::host, tunnel);
  deadline.arm(stream);
  auto [wec, written] = co_await http::async_write(stream, req, use_tuple);
  (void)written;
  if (wec) co_return std::unexpected(io_error(deadline, wec, "Failed to reach the proxy"));
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // The answer to CONNECT has no body, whatever its headers say.
  parser.skip(true);
  auto [rec, read] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  (void)read;
  if (rec) co_return std::unexpected(io_error(deadline, rec, "Failed to reach the proxy"));
  unsigned status = parser.get().result_int();
  if (status != 200) co_return base::fail(fmt::format("The proxy refused the tunnel with status {}", status));
  if (buffer.size() != 0) co_return base::fail("The proxy sent data before the tunnel was open");
  co_return base::Result<void>{};
}

struct Hop {
  unsigned status = 0;
  std::optional<std::string> location;
};

asio::awaitable<base::Result<Hop>> get_once(const Target& target, const HttpGetOptions& options,
                                            const Deadline& deadline, HttpGetResponse& out) {
  auto executor = co_await asio::this_coro::executor;
  auto proxy = proxy_for(target);
  if (!proxy) co_return std::unexpected(std::move(proxy.error()));

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.native_handle(), SSL_OP_CLEANSE_PLAINTEXT);
  tavik::install_verify_callback(ctx.native_handle());
  asio::ssl::stream<beast::tcp_stream> tls(executor, ctx);
  beast::tcp_stream& tcp = tls.next_layer();

  if (*proxy) {
    auto host = std::string(tavik::host_lookup_name((*proxy)->host.name));
    LOG_DEBUG(kLog, "downloading through the proxy {}:{}", host, (*proxy)->port);
    if (auto c = co_await connect_tcp(tcp, host, (*proxy)->port, deadline); !c) co_return std::unexpected(c.error());
    if (auto t = co_await open_tunnel(tcp, target, deadline); !t) co_return std::unexpected(t.error());
  } else {
    if (auto c = co_await connect_tcp(tcp, target.host, target.port, deadline); !c) {
      co_return std::unexpected(c.error());
    }
  }

  SSL* ssl = tls.native_handle();
  if (tavik::is_valid_host_name(target.host)) SSL_set_tlsext_host_name(ssl, target.host.c_str());
  static const auto verifier =
      std::make_shared<const tavik::CustomServerVerifier>(tavik::RootStore::system_default());
  tavik::attach_tls_target(ssl, tavik::TlsTarget::other_host(verifier), target.host);
  deadline.arm(tcp);
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hec) {
    if (deadline.passed()) co_return base::fail("Download timed out");
    co_return base::fail(base::Error(tls_error_text(hec, ssl)).context(fmt::format("TLS failure with {}", target.host)));
  }

  http::request<http::empty_body> req{http::verb::get, target.request_target, 11};
  req.set(http::field::host, target.authority);
  req.set(http::field::user_agent, "kivo-cli");
  req.set(http::field::accept_encoding, "identity");
  req.set(http::field::connection, "close");
  deadline.arm(tcp);
  auto [wec, written] = co_await http::async_write(tls, req, use_tuple);
  (void)written;
  if (wec) co_return std::unexpected(io_error(deadline, wec, "Failed to send the request"));

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  deadline.arm(tcp);
  auto [rhec, header_bytes] = co_await http::async_read_header(tls, buffer, parser, use_tuple);
  (void)header_bytes;
  if (rhec) co_return std::unexpected(io_error(deadline, rhec, "Failed to read the response"));

  Hop hop;
  hop.status = parser.get().result_int();
  if (hop.status >= 300 && hop.status < 400 && hop.status != 304) {
    auto location = parser.get().find(http::field::location);
    if (location != parser.get().end()) {
      hop.location = std::string(location->value());
      co_return hop;
    }
  }
  out.status = hop.status;
  out.content_length.reset();
  if (auto length = parser.content_length()) out.content_length = *length;
  if (out.content_length && *out.content_length > options.max_body_bytes) {
    co_return base::fail(
        fmt::format("Response body too large ({} bytes, max {})", *out.content_length, options.max_body_bytes));
  }

  std::array<std::uint8_t, 64 * 1024> chunk{};
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    deadline.arm(tcp);
    auto [ec, n] = co_await http::async_read(tls, buffer, parser, use_tuple);
    (void)n;
    if (ec && ec != http::error::need_buffer) {
      co_return std::unexpected(io_error(deadline, ec, "Failed to read the response body"));
    }
    std::size_t got = chunk.size() - parser.get().body().size;
    if (got == 0) continue;
    if (out.body_size + got > options.max_body_bytes) {
      co_return base::fail(
          fmt::format("Response body too large ({} bytes, max {})", out.body_size + got, options.max_body_bytes));
    }
    std::span<const std::uint8_t> piece(chunk.data(), got);
    if (options.sink) {
      if (auto s = options.sink(piece); !s) co_return std::unexpected(std::move(s.error()));
    } else {
      out.body.insert(out.body.end(), piece.begin(), piece.end());
    }
    out.body_size += got;
    if (options.progress) options.progress(out.body_size, out.content_length);
  }
  // The peer may close without a TLS shutdown once the body is complete.
  boost::system::error_code ignored;
  tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_return hop;
}

// A redirect's target: an absolute https address, or a path on the same host.
base::Result<Target> redirect_target(const Target& from, const std::string& location) {
  if (location.starts_with("/") && !location.starts_with("//")) {
    Target t = from;
    t.request_target = location;
    return t;
  }
  return https_target(location);
}

}  // namespace

asio::awaitable<base::Result<HttpGetResponse>> https_get(std::string url, HttpGetOptions options) {
  auto target = https_target(url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  Deadline deadline(options.time_limit);
  HttpGetResponse out;
  for (int hops = 0;; ++hops) {
    auto hop = co_await get_once(*target, options, deadline, out);
    if (!hop) co_return std::unexpected(std::move(hop.error()));
    if (!hop->location) co_return out;
    if (hops == kMaxRedirects) co_return base::fail("Too many redirects");
    auto next = redirect_target(*target, *hop->location);
    if (!next) co_return std::unexpected(std::move(next.error()));
    LOG_DEBUG(kLog, "redirected to {}", *hop->location);
    *target = std::move(*next);
  }
}

}  // namespace kivo::cli
