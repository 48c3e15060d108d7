// A plain HTTPS GET for downloads apart from the service's API: none of the
// API client's headers, session, pins or retries apply. It dials with the
// connector of the API client (name lookup, proxy choice, CONNECT tunnel,
// TLS upgrade) and reads the answer with its HTTP/1.1 connection.
//
// The server's certificate must chain to a root of OpenSSL's default
// locations (SSL_CERT_FILE and SSL_CERT_DIR apply) and name the host. The
// connection goes through the proxy of HTTPS_PROXY (or https_proxy) unless
// NO_PROXY excludes the host; only plain-HTTP proxies are taken, with a
// CONNECT tunnel. Redirects are followed up to five times, to https
// addresses only. HTTP/1.1 only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/encoding.h"
#include "base/result.h"

namespace tavik {

struct HttpGetOptions {
  // Bodies longer than this fail with "Response body too large ({} bytes, max {})".
  std::uint64_t max_body_bytes = 1 << 20;
  // The whole exchange, redirects included; none: no limit.
  std::optional<std::chrono::steady_clock::duration> time_limit;
  // When set, the body goes here piece by piece instead of into the
  // response; an error stops the download.
  std::function<base::Result<void>(std::span<const std::uint8_t>)> sink;
  // Called after each piece with the bytes so far and the announced length.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> progress;
};

// Tag of "Failed to read the response body": the answer's head came, its
// body could not be read to its end.
struct BodyReadFailed {};

struct HttpGetResponse {
  unsigned status = 0;
  // The announced length of the final answer's body, when it had one.
  std::optional<std::uint64_t> content_length;
  std::uint64_t body_size = 0;
  base::Bytes body;  // empty when a sink took the body
};

// GETs `url` (an https address). Errors: "Invalid download address {}",
// "Only plain-HTTP proxies are supported", "Failed to resolve {}", "Failed
// to connect to {}", "Failed to reach the proxy", "The proxy refused the
// tunnel with status {}", "The proxy sent data before the tunnel was open",
// "TLS failure with {}", "Failed to read the response" (the request or the
// answer's head), "Failed to read the response body", "Too many
// redirects", "Response body too large ({} bytes, max {})", "Download timed
// out"; an answer of any status is a success. The trusted roots are read
// from OpenSSL's default locations for each download.
boost::asio::awaitable<base::Result<HttpGetResponse>> https_get(std::string url, HttpGetOptions options = {});

}  // namespace tavik
