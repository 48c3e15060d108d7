// The cookie header of an outgoing request: the jar's cookies merged with
// those the caller put on the request.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tavik/client/request.h"

namespace tavik {

struct CookiePair {
  std::string name;
  std::string value;
};

// Replaces every "cookie" header of `req` (any case) with one header: the
// jar's cookies first, in the jar's order ("name=value"), then the caller's
// pieces in header order. Of several caller cookies with one name the last
// wins, and a caller cookie replaces the jar cookie of the same name (names
// compared byte for byte). Caller cookies named like one of `authoritative`
// (ASCII case ignored) are dropped: the jar alone decides those. Without any
// cookie the request carries no cookie header.
HttpReq merge_jar_cookies(HttpReq req, std::vector<CookiePair> jar, const std::vector<std::string>& authoritative);

}  // namespace tavik
