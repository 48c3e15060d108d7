// The built-in word list of the passphrase generator.
#pragma once

#include "ostrel/kivo_common/password/string_table.h"

namespace ostrel::kivo_common {

// 7,775 distinct words of 3 to 9 characters (lower-case ASCII letters and, in
// four words, a hyphen), in ascending byte order. Looked up only by index.
extern const StringTable WORD_LIST;

}  // namespace ostrel::kivo_common
