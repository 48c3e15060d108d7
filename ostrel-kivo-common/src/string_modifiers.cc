#include "ostrel/kivo_common/string_modifiers.h"

#include "base/text.h"
#include "ostrel/kivo_common/text.h"

namespace ostrel::kivo_common {

base::Result<std::string> generate_separator(RandomSource& random, WordSeparator separator) {
  switch (separator) {
    case WordSeparator::Hyphens:
      return std::string("-");
    case WordSeparator::Spaces:
      return std::string(" ");
    case WordSeparator::Periods:
      return std::string(".");
    case WordSeparator::Commas:
      return std::string(",");
    case WordSeparator::Underscores:
      return std::string("_");
    case WordSeparator::Numbers: {
      const std::uint32_t d = KIVO_TRY(random.uniform(0, 10));
      return std::string(1, static_cast<char>('0' + d));
    }
    case WordSeparator::NumbersAndSymbols: {
      constexpr std::string_view kChars = "0123456789!@#$%^&*";
      const std::uint32_t i = KIVO_TRY(random.uniform(0, kChars.size()));
      return std::string(1, kChars[i]);
    }
  }
  return base::fail("Unknown word separator");
}

std::string capitalize_first(std::string word) {
  if (word.empty()) return word;
  std::size_t end = 0;
  base::next_code_point(word, end);
  std::string out = to_upper_full(std::string_view(word).substr(0, end));
  out.append(word, end, std::string::npos);
  return out;
}

}  // namespace ostrel::kivo_common
