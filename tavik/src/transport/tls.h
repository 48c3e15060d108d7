// The TLS upgrade of an established stream, with the verifier of its target.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "stream.h"
#include "tavik/tls/verifier.h"
#include "tavik/transport_error.h"

namespace tavik::detail {

// What a TLS session is verified against: an API host (pins or chain
// validation, ALPN offered, the client's clock) or another host (chain
// validation against a root store, no ALPN offer).
struct UpgradeTarget {
  TlsTarget target;
  bool ostrel = false;
  TlsClock clock;  // API hosts only
};

// The protocol offers: to the server, and to a TLS proxy.
inline constexpr std::string_view kServerAlpn[] = {"http/1.1", "h2"};
inline constexpr std::string_view kProxyAlpn[] = {"http/1.1"};

// A syntactically valid DNS name (letters, digits, "-" and "_" in labels of
// 1 to 63 bytes, at most 253 bytes, an optional final dot, a last label that
// is not all digits).
bool is_valid_dns_name(std::string_view name);

// Runs the TLS client handshake over `stream` (which must be a TcpStream or a
// TlsOverTcp) with server name `host`. Failures: `Irrecoverable` of kind
// `Tls` for a bad configuration or server name, `TcpConnect` with the
// classified kind for a failed handshake (`InvalidData` for a refused
// certificate). A failed handshake's own words (the verifier's refusal, else
// the TLS library's message) go to `failure_text` when it is given.
asio::awaitable<std::expected<ConnectedStream, TransportError>> tls_upgrade(std::unique_ptr<ByteStream> stream,
                                                                           const UpgradeTarget& target,
                                                                           const std::string& host,
                                                                           std::span<const std::string_view> offers,
                                                                           std::string* failure_text = nullptr);

// The socket error kind of a failed TLS handshake.
SocketErrorKind classify_tls_error(const error_code& ec, SSL* ssl);

}  // namespace tavik::detail
