// The strength score of a password: 0 to 100, a level and the weaknesses found.
//
// A common password that the text contains is cut out first, so that the score
// reflects what is left; the weaknesses describe the text as given. The
// arithmetic runs in a fixed order in double precision (this library is built
// without floating-point contraction), so a score is the same everywhere.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace ostrel::kivo_common {

enum class PasswordStrength : std::uint8_t { Vulnerable = 0, Weak = 1, Strong = 2 };

enum class PasswordPenalty : std::uint8_t {
  NoLowercase = 0,
  NoUppercase = 1,
  NoNumbers = 2,
  NoSymbols = 3,
  Short = 4,
  Consecutive = 5,
  Progressive = 6,
  ContainsCommonPassword = 7,
};

// "Vulnerable", "Weak", "Strong".
std::string_view password_strength_name(PasswordStrength strength);
// "NoLowercase", "NoUppercase", ... "ContainsCommonPassword".
std::string_view password_penalty_name(PasswordPenalty penalty);

struct PasswordScore {
  double numeric_score = 0;
  PasswordStrength password_score = PasswordStrength::Vulnerable;
  std::vector<PasswordPenalty> penalties;
};

// Counts over the characters of a text; control characters (below 32, and 127)
// are not counted at all. The six class counts add up to `length`.
struct PasswordAnalysis {
  std::uint64_t length = 0;
  std::uint64_t spaces_count = 0;
  std::uint64_t numbers_count = 0;
  std::uint64_t lowercase_letters_count = 0;
  std::uint64_t uppercase_letters_count = 0;
  std::uint64_t symbols_count = 0;
  std::uint64_t other_characters_count = 0;
  // Characters in runs of equal neighbours.
  std::uint64_t consecutive_count = 0;
  // Other occurrences of characters that occur more than once.
  std::uint64_t non_consecutive_count = 0;
  // Characters in runs of three or more whose codes differ by a constant step.
  std::uint64_t progressive_count = 0;
};

PasswordAnalysis analyze_password(std::string_view text);

// Never fails. `password` is UTF-8; an ill-formed byte counts as one
// character outside ASCII.
PasswordScore score_password(std::string_view password);

// The score of an analysis, before any cut (exposed for the tests).
double numeric_score_of(const PasswordAnalysis& analysis);

}  // namespace ostrel::kivo_common
