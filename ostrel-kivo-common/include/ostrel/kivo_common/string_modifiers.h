// Small text operations of the passphrase generator.
#pragma once

#include <string>

#include "base/result.h"
#include "ostrel/kivo_common/password/password_generator.h"
#include "ostrel/kivo_common/random.h"

namespace ostrel::kivo_common {

// The one-character text for one gap between words: a fixed character, a
// digit drawn from 0 to 9, or a character drawn from "0123456789!@#$%^&*".
base::Result<std::string> generate_separator(RandomSource& random, WordSeparator separator);

// `word` with its first character replaced by that character's Unicode
// upper-case mapping (which may be longer than one character); the rest is
// unchanged and an empty word stays empty.
std::string capitalize_first(std::string word);

}  // namespace ostrel::kivo_common
