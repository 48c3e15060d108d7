#include "ostrel/kivo_common/password/password_generator.h"

#include <vector>

#include "base/text.h"
#include "ostrel/kivo_common/password/word_list.h"
#include "ostrel/kivo_common/string_modifiers.h"

namespace ostrel::kivo_common {
namespace {

base::Result<base::SecretString> generate_random(const RandomPasswordOptions& options, RandomSource& random) {
  base::SecretString out;
  if (options.length == 0) return out;
  const std::string dictionary = build_dictionary(options);
  const std::uint32_t n = options.length < 4 ? options.length : options.length - 3;
  std::optional<char> previous;
  for (std::uint32_t i = 0; i < n; ++i) {
    const char c = KIVO_TRY(pick_char(random, dictionary, previous));
    out.push_back(c);
    previous = c;
  }
  if (options.length < 4) return out;
  // A class that the first characters missed is supplied at the end,
  // upper case before digit before symbol.
  const std::pair<bool, std::string_view> tail[] = {
      {options.uppercase_letters, UPPERCASE_SET},
      {options.numbers, DIGIT_SET},
      {options.symbols, SYMBOL_SET},
  };
  for (const auto& [on, set] : tail) {
    const bool missing = on && !contains_any_char(set, out.view());
    const char c = KIVO_TRY(pick_char(random, missing ? set : std::string_view(dictionary), previous));
    out.push_back(c);
    previous = c;
  }
  return out;
}

base::Result<base::SecretString> generate_passphrase(const PassphraseOptions& options, RandomSource& random) {
  base::SecretString out;
  if (options.count == 0) return out;
  std::vector<std::string> words;
  words.reserve(options.count);
  for (std::uint32_t i = 0; i < options.count; ++i) {
    const std::uint32_t index = KIVO_TRY(random.uniform(0, WORD_LIST.size()));
    if (index >= WORD_LIST.size()) return base::fail("Could not get word from wordlist");
    std::string word(WORD_LIST[index]);
    if (options.capitalise) word = capitalize_first(std::move(word));
    if (options.include_numbers) word.push_back(static_cast<char>('0' + KIVO_TRY(random.uniform(0, 10))));
    words.push_back(std::move(word));
  }
  out.append(words[0]);
  for (std::size_t i = 1; i < words.size(); ++i) {
    out.append(KIVO_TRY(generate_separator(random, options.separator)));
    out.append(words[i]);
  }
  return out;
}

}  // namespace

base::Result<base::SecretString> generate_password(const PasswordOptions& options) {
  return generate_password(options, thread_random());
}

base::Result<base::SecretString> generate_password(const PasswordOptions& options, RandomSource& random) {
  if (const auto* r = std::get_if<RandomPasswordOptions>(&options)) {
    return with_context(generate_random(*r, random), "Error generating random password");
  }
  return with_context(generate_passphrase(std::get<PassphraseOptions>(options), random), "Error generating passphrase");
}

std::string build_dictionary(const RandomPasswordOptions& options) {
  std::string d(LOWERCASE_SET);
  if (options.uppercase_letters) d.append(UPPERCASE_SET);
  if (options.numbers) d.append(DIGIT_SET);
  if (options.symbols) d.append(SYMBOL_SET);
  return d;
}

base::Result<char> pick_char(RandomSource& random, std::string_view chars, std::optional<char> previous) {
  const std::size_t k = chars.size();
  if (previous && k > 0) {
    if (const std::size_t i = chars.find(*previous); i != std::string_view::npos) {
      if (k == 1) return base::fail("No character available that differs from the previous one");
      // Draw over the k - 1 others: indices from i on shift by one.
      const std::uint32_t r = KIVO_TRY(random.uniform(0, static_cast<std::uint32_t>(k - 1)));
      return chars[r < i ? r : r + 1];
    }
  }
  if (k == 0) return base::fail("Could not get char from dictionary");
  const std::uint32_t r = KIVO_TRY(random.uniform(0, static_cast<std::uint32_t>(k)));
  return chars[r];
}

bool contains_any_char(std::string_view set, std::string_view text) {
  std::vector<char32_t> wanted;
  for (std::size_t pos = 0; pos < set.size();) wanted.push_back(base::next_code_point(set, pos));
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = base::next_code_point(text, pos);
    for (char32_t w : wanted) {
      if (w == c) return true;
    }
  }
  return false;
}

}  // namespace ostrel::kivo_common
