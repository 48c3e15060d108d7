// Cookie paths: the default path of a request and the path-match rule.
#pragma once

#include <string>
#include <string_view>

namespace tavik {

// "/" when `path` does not begin with "/"; otherwise the part before its last
// "/", or "/" when that "/" is the first byte.
std::string default_cookie_path(std::string_view path);

// Whether the cookie path `cookie_path` covers the request path `request_path`:
// equal, or a prefix that ends with "/" or is followed by "/" in the request
// path. A request path that does not begin with "/" matches nothing.
bool cookie_path_matches(std::string_view cookie_path, std::string_view request_path);

}  // namespace tavik
