// The built-in word list of the passphrase generator.
#pragma once

#include <array>
#include <string_view>

namespace ostrel::kivo_common {

// 7,775 distinct words of 3 to 9 characters (lower-case ASCII letters and, in
// four words, a hyphen), in ascending byte order. Looked up only by index.
extern const std::array<std::string_view, 7775> WORD_LIST;

}  // namespace ostrel::kivo_common
