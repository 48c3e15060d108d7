// Random passwords and word passphrases.
//
// One options record selects the kind. A random password draws its characters
// from a dictionary of lower-case letters and, by choice, upper-case letters,
// digits and symbols, never the same character twice in a row; from four
// characters on, the last three positions make sure that each chosen class is
// present. A passphrase draws words from the built-in word list and joins them
// with a separator. The organisation password policy checks the same record
// before it asks for generation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "base/secret.h"
#include "ostrel/kivo_common/random.h"

namespace ostrel::kivo_common {

// "abcdefghjkmnpqrstuvwxyz": a to z without i, l and o.
inline constexpr std::string_view LOWERCASE_SET = "abcdefghjkmnpqrstuvwxyz";
// "ABCDEFGHJKMNPQRSTUVWXYZ": A to Z without I, L and O.
inline constexpr std::string_view UPPERCASE_SET = "ABCDEFGHJKMNPQRSTUVWXYZ";
inline constexpr std::string_view DIGIT_SET = "0123456789";
inline constexpr std::string_view SYMBOL_SET = "!@#$%^&*";

enum class PasswordKind : std::uint32_t { Random = 0, Passphrase = 1 };

// What goes between two words of a passphrase. Values 0 to 4 are fixed
// characters; `Numbers` and `NumbersAndSymbols` draw one character per gap.
enum class WordSeparator : std::uint8_t {
  Hyphens = 0,
  Spaces = 1,
  Periods = 2,
  Commas = 3,
  Underscores = 4,
  Numbers = 5,
  NumbersAndSymbols = 6,
};

// The default values are those of item creation and of the command line.
struct RandomPasswordOptions {
  std::uint32_t length = 16;
  bool numbers = true;
  bool uppercase_letters = true;
  bool symbols = true;
};

struct PassphraseOptions {
  std::uint32_t count = 5;
  WordSeparator separator = WordSeparator::Hyphens;
  bool capitalise = true;
  bool include_numbers = true;
};

// The tagged options record: the alternative is the kind.
using PasswordOptions = std::variant<RandomPasswordOptions, PassphraseOptions>;

inline PasswordKind password_kind(const PasswordOptions& options) {
  return options.index() == 0 ? PasswordKind::Random : PasswordKind::Passphrase;
}

// Generates with the calling thread's random generator. Fails with "Error
// generating random password" or "Error generating passphrase" over the cause.
base::Result<base::SecretString> generate_password(const PasswordOptions& options);
base::Result<base::SecretString> generate_password(const PasswordOptions& options, RandomSource& random);

// LOWERCASE_SET, then UPPERCASE_SET, DIGIT_SET and SYMBOL_SET for each flag on.
std::string build_dictionary(const RandomPasswordOptions& options);

// One character of `chars`, never `previous`: when `previous` is in the list
// the draw is over the other characters only. Fails with "No character
// available that differs from the previous one" or "Could not get char from
// dictionary".
base::Result<char> pick_char(RandomSource& random, std::string_view chars, std::optional<char> previous);

// Whether some code point of `text` is one of the code points of `set`.
bool contains_any_char(std::string_view set, std::string_view text);

}  // namespace ostrel::kivo_common
