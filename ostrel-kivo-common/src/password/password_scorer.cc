#include "ostrel/kivo_common/password/password_scorer.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include "base/secret.h"
#include "base/text.h"
#include "ostrel/kivo_common/password/common_passwords.h"
#include "ostrel/kivo_common/text.h"

namespace ostrel::kivo_common {
namespace {

// The ceiling of the score by the number of counted ASCII characters.
constexpr std::array<double, 17> kMaxScore = {0, 2, 5, 9, 16, 24, 30, 45, 51, 60, 69, 75, 80, 86, 91, 95, 100};

bool is_symbol(char32_t c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

// Cuts the first list entry that the lower-case text contains out of
// `text`, matching without regard to case. Returns whether an entry was found
// (and its pattern compiled), even when the pattern matched nothing.
bool cut_common_password(std::string& text) {
  const std::string lower = to_lower_full(text);
  RE2::Options options;
  options.set_log_errors(false);
  for (std::string_view entry : COMMON_PASSWORDS) {
    if (lower.find(entry) == std::string::npos) continue;
    // The entry is used as written: characters such as "." or "*" keep their
    // pattern meaning, and an entry that is no valid pattern is passed over.
    std::string pattern = "(?i)";
    pattern.append(entry);
    const RE2 re(pattern, options);
    if (!re.ok()) continue;
    RE2::GlobalReplace(&text, re, "");
    return true;
  }
  return false;
}

}  // namespace

std::string_view password_strength_name(PasswordStrength strength) {
  switch (strength) {
    case PasswordStrength::Vulnerable:
      return "Vulnerable";
    case PasswordStrength::Weak:
      return "Weak";
    case PasswordStrength::Strong:
      return "Strong";
  }
  return "Vulnerable";
}

std::string_view password_penalty_name(PasswordPenalty penalty) {
  switch (penalty) {
    case PasswordPenalty::NoLowercase:
      return "NoLowercase";
    case PasswordPenalty::NoUppercase:
      return "NoUppercase";
    case PasswordPenalty::NoNumbers:
      return "NoNumbers";
    case PasswordPenalty::NoSymbols:
      return "NoSymbols";
    case PasswordPenalty::Short:
      return "Short";
    case PasswordPenalty::Consecutive:
      return "Consecutive";
    case PasswordPenalty::Progressive:
      return "Progressive";
    case PasswordPenalty::ContainsCommonPassword:
      return "ContainsCommonPassword";
  }
  return "";
}

PasswordAnalysis analyze_password(std::string_view text) {
  PasswordAnalysis a;
  std::optional<char32_t> last;
  std::optional<std::int32_t> last_step;
  bool repeat = false, in_run = false, joined = false;
  std::unordered_map<char32_t, std::uint64_t> counts;

  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = base::next_code_point(text, pos);
    if (c < 32 || c == 127) continue;
    ++a.length;
    ++counts[c];
    if (last && *last == c) {
      a.consecutive_count += repeat ? 1 : 2;
      repeat = true;
      in_run = false;
    } else {
      repeat = false;
      if (last) {
        const std::int32_t step = static_cast<std::int32_t>(*last) - static_cast<std::int32_t>(c);
        if (last_step && *last_step == step) {
          if (in_run) {
            a.progressive_count += 1;
          } else {
            a.progressive_count += joined ? 2 : 3;
            joined = true;
            in_run = true;
          }
        } else {
          joined = joined && in_run;
          in_run = false;
          last_step = step;
        }
      }
      last = c;
    }
    if (c >= '0' && c <= '9') {
      ++a.numbers_count;
    } else if (c >= 'A' && c <= 'Z') {
      ++a.uppercase_letters_count;
    } else if (c >= 'a' && c <= 'z') {
      ++a.lowercase_letters_count;
    } else if (c == ' ') {
      ++a.spaces_count;
    } else if (is_symbol(c)) {
      ++a.symbols_count;
    } else {
      ++a.other_characters_count;
    }
  }
  std::uint64_t repeated = 0;
  for (const auto& [c, n] : counts) {
    if (n >= 2) repeated += n;
  }
  a.non_consecutive_count = repeated - std::min(repeated, a.consecutive_count);
  return a;
}

double numeric_score_of(const PasswordAnalysis& a) {
  const std::uint64_t n_ascii = a.length - a.other_characters_count;
  const double other = static_cast<double>(a.other_characters_count);
  if (n_ascii == 0) return std::min(100.0, 20.0 * other);
  if (n_ascii >= 17) return 100.0;

  const double m = kMaxScore[n_ascii];
  const double len = static_cast<double>(a.length);
  double s = m;
  if (a.spaces_count > 0) s = static_cast<double>(a.spaces_count) + m;
  if (a.numbers_count == 0) s = s - 0.05 * m;
  const double t = 0.1 * m;
  if (a.lowercase_letters_count == 0) s = s - t;
  if (a.uppercase_letters_count == 0) {
    s = s - t;
  } else if (a.lowercase_letters_count > 0) {
    s = s + 1;
  }
  if (a.symbols_count > 0) {
    s = s + 1;
  } else {
    s = s + (-0.2 * m);
  }
  if (a.length < 13 || (a.length < 20 && a.symbols_count == 0)) {
    if (a.numbers_count == 0) s = s - t;
    if (a.uppercase_letters_count == 0) s = s - t;
  }
  if (a.consecutive_count > 0) s = s + ((static_cast<double>(a.consecutive_count) / len) / -5.0) * m;
  if (a.progressive_count > 0) s = s + ((static_cast<double>(a.progressive_count) / len) / -5.0) * m;
  s = ((static_cast<double>(a.non_consecutive_count) / len) / -10.0) * m + s;
  return std::min(100.0, 20.0 * other + std::min(m, std::max(0.0, s)));
}

PasswordScore score_password(std::string_view password) {
  PasswordScore score;
  std::string rest(password);
  const bool cut = cut_common_password(rest);
  score.numeric_score = numeric_score_of(analyze_password(rest));
  base::secure_zero(rest.data(), rest.size());

  const PasswordAnalysis p = analyze_password(password);
  if (cut) score.penalties.push_back(PasswordPenalty::ContainsCommonPassword);
  if (p.numbers_count == 0) score.penalties.push_back(PasswordPenalty::NoNumbers);
  if (p.lowercase_letters_count == 0) score.penalties.push_back(PasswordPenalty::NoLowercase);
  if (p.uppercase_letters_count == 0) score.penalties.push_back(PasswordPenalty::NoUppercase);
  if (p.symbols_count == 0) score.penalties.push_back(PasswordPenalty::NoSymbols);
  if (p.length < 13) score.penalties.push_back(PasswordPenalty::Short);
  if (p.consecutive_count > 0) score.penalties.push_back(PasswordPenalty::Consecutive);
  if (p.progressive_count > 0) score.penalties.push_back(PasswordPenalty::Progressive);

  if (score.numeric_score <= 60) {
    score.password_score = PasswordStrength::Vulnerable;
  } else if (score.numeric_score < 90) {
    score.password_score = PasswordStrength::Weak;
  } else {
    score.password_score = PasswordStrength::Strong;
  }
  return score;
}

}  // namespace ostrel::kivo_common
