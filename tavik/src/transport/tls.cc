#include "tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>

#include <boost/asio/ssl/error.hpp>

#include "base/log.h"
#include "tavik/error.h"

namespace tavik::detail {

namespace {

constexpr std::string_view kTarget = "tavik::tls::upgrader::tls_upgrade";

constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "TLS configuration refused";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

base::Result<std::shared_ptr<asio::ssl::context>> build_context(const UpgradeTarget& target,
                                                                std::span<const std::string_view> offers) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* raw = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1 || SSL_CTX_set_ciphersuites(raw, kTls13Suites) != 1 ||
      SSL_CTX_set_cipher_list(raw, kTls12Suites) != 1 || SSL_CTX_set1_groups_list(raw, kGroups) != 1) {
    return base::fail(api_error(ErrorKind::Tls, openssl_error_text()));
  }
  // Every upgrade starts afresh: no session is kept or resumed.
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  // Decrypted records (tokens, item contents) are wiped from the
  // connection's buffers once read.
  SSL_CTX_set_options(raw, SSL_OP_NO_TICKET | SSL_OP_CLEANSE_PLAINTEXT);
  install_verify_callback(raw);
  if (target.ostrel && !offers.empty()) {
    std::string wire;
    for (std::string_view p : offers) {
      wire.push_back(static_cast<char>(p.size()));
      wire.append(p);
    }
    // Returns 0 on success.
    if (SSL_CTX_set_alpn_protos(raw, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
      return base::fail(api_error(ErrorKind::Tls, openssl_error_text()));
    }
  }
  return ctx;
}

bool is_ip_literal(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

template <class Next>
asio::awaitable<std::expected<ConnectedStream, TransportError>> handshake(
    Next next, std::vector<std::shared_ptr<asio::ssl::context>> keep, const UpgradeTarget& target,
    const std::string& host, std::span<const std::string_view> offers, std::string* failure_text) {
  auto ctx = build_context(target, offers);
  if (!ctx) co_return std::unexpected(TransportError::irrecoverable(std::move(ctx.error())));
  bool dns = is_valid_dns_name(host);
  if (!dns && !is_ip_literal(host)) {
    co_return std::unexpected(TransportError::irrecoverable(api_error(ErrorKind::Tls, "invalid dns name")));
  }
  auto tls = std::make_unique<TlsStream<Next>>(std::move(next), std::move(*ctx), std::move(keep));
  SSL* ssl = tls->ssl_handle();
  if (dns) SSL_set_tlsext_host_name(ssl, host.c_str());
  attach_tls_target(ssl, target.target, host, target.ostrel ? target.clock : TlsClock{});
  LOG_TRACE(kTarget, "performing TLS handshake with Name({})", debug_quote(host));
  auto [ec] = co_await tls->stream().async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (ec) {
    if (failure_text != nullptr) {
      auto refused = tls_verify_failure(ssl);
      *failure_text = refused ? refused->message() : ec.message();
    }
    SocketErrorKind kind = classify_tls_error(ec, ssl);
    co_return std::unexpected(TransportError::tcp_connect(kind));
  }
  ConnectedStream out;
  const unsigned char* selected = nullptr;
  unsigned selected_len = 0;
  SSL_get0_alpn_selected(ssl, &selected, &selected_len);
  if (selected != nullptr && selected_len > 0) {
    std::string_view chosen(reinterpret_cast<const char*>(selected), selected_len);
    for (std::string_view p : offers) {
      if (p == chosen) {
        out.alpn = std::string(p);
        break;
      }
    }
  }
  out.stream = std::move(tls);
  co_return out;
}

}  // namespace

bool is_valid_dns_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  while (!name.empty()) {
    std::size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    last = label;
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  }
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && c >= '0' && c <= '9';
  return !all_digits;
}

SocketErrorKind classify_tls_error(const error_code& ec, SSL* ssl) {
  if (ssl != nullptr && tls_verify_failure(ssl)) return SocketErrorKind::Kind::InvalidData;
  ERR_clear_error();
  if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof) return SocketErrorKind::Kind::UnexpectedEof;
  if (ec.category() == asio::error::get_ssl_category()) return SocketErrorKind::Kind::InvalidData;
  return classify_error_code(ec);
}

asio::awaitable<std::expected<ConnectedStream, TransportError>> tls_upgrade(std::unique_ptr<ByteStream> stream,
                                                                           const UpgradeTarget& target,
                                                                           const std::string& host,
                                                                           std::span<const std::string_view> offers,
                                                                           std::string* failure_text) {
  LOG_TRACE(kTarget, "building crypto provider for {}", host);
  std::expected<ConnectedStream, TransportError> result =
      std::unexpected(TransportError::irrecoverable(api_error(ErrorKind::Tls, "unsupported stream")));
  if (auto* tcp_stream = dynamic_cast<TcpStream*>(stream.get())) {
    result = co_await handshake(std::move(tcp_stream->socket()), {}, target, host, offers, failure_text);
  } else if (auto* tls_stream = dynamic_cast<TlsOverTcp*>(stream.get())) {
    auto keep = tls_stream->contexts();
    result = co_await handshake(std::move(tls_stream->stream()), std::move(keep), target, host, offers, failure_text);
  }
  if (!result) {
    if (target.ostrel) {
      LOG_ERROR(kTarget, "failed to upgrader ostrel host {} err={}", host, result.error().debug());
    } else {
      LOG_ERROR(kTarget, "failed to upgrader other host {} err={}", host, result.error().debug());
    }
  }
  co_return result;
}

}  // namespace tavik::detail
