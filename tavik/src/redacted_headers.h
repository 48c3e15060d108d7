// The headers whose values the debug forms of requests and responses hide.
#pragma once

#include <algorithm>
#include <iterator>
#include <string_view>

#include "base/text.h"

namespace tavik::detail {

// Whether `name` (any ASCII case) is one of the headers that carry
// credentials or cookies: "authorization", "cookie", "set-cookie",
// "x-qz-session-id". Their values show as "<redacted>".
inline bool is_redacted_header(std::string_view name) {
  static constexpr std::string_view kRedacted[] = {"authorization", "cookie", "set-cookie", "x-qz-session-id"};
  return std::any_of(std::begin(kRedacted), std::end(kRedacted),
                     [&](std::string_view n) { return base::equals_ignore_ascii_case(n, name); });
}

}  // namespace tavik::detail
