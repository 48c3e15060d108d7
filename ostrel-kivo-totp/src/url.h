// The part of the WHATWG URL parser that reading otpauth URIs needs: whether a
// text is an absolute URL, and its scheme, authority, path and query in their
// serialised (percent-encoded) forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::kivo_totp {

struct ParsedUrl {
  std::string scheme;                // lower case
  bool has_authority = false;        // "//" after the scheme
  std::string authority;             // user information, host and port as serialised
  bool opaque_path = false;          // no "/" after the scheme's ":"
  std::vector<std::string> path;     // segments, when the path is a list
  std::optional<std::string> query;  // after "?", before "#"
};

// Parses `input` as an absolute URL; nothing when the URL parser fails.
std::optional<ParsedUrl> parse_url(std::string_view input);

}  // namespace ostrel::kivo_totp
