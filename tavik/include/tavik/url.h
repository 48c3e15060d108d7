// Absolute http and https URLs, kept as their parts.
//
// A URL is parsed once (RFC 3986, with the scheme and host lower-cased, the
// scheme's default port dropped and dot segments removed) and is then only
// extended by code that encodes what it appends. It is never re-parsed, so a
// percent-encoded byte inside a path segment stays one segment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavik {

struct Url {
  std::string scheme;                 // lower case
  std::string host;                   // lower case; an IPv6 address in brackets
  std::optional<std::uint16_t> port;  // absent: the scheme's default
  std::string path = "/";             // begins with "/", percent-encoded
  std::optional<std::string> query;   // encoded, without the "?"
  std::optional<std::string> fragment;

  // The explicit port, else 443 for https and 80 for http (0 for other schemes).
  std::uint16_t port_or_default() const;
  // The whole URL as text.
  std::string text() const;
  // The path and query, as sent in an HTTP/1.1 request line.
  std::string target() const;
  // The host and, when not the default, ":" and the port: the HTTP/1.1
  // "host" header and the HTTP/2 ":authority" ("[::1]:8443").
  std::string authority() const;

  bool operator==(const Url&) const = default;
};

// Parses an absolute URL. Fails on a relative reference, an empty host for
// http(s), or a port that is not a 16-bit number.
base::Result<Url> parse_url(std::string_view text);

// 443 for "https", 80 for "http", nothing for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Percent-encodes one path segment with the URL standard's path-segment set
// (controls, space, `"#<>?{}%/` and the backtick, the backslash, and every
// byte above 0x7E).
std::string encode_path_segment(std::string_view segment);
// The application/x-www-form-urlencoded form of one key or value: letters,
// digits and "*-._" stay, a space becomes "+", every other byte "%XX".
std::string form_encode(std::string_view text);

}  // namespace tavik
