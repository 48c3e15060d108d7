#include "commands/common/one_of_two.h"

#include <fmt/format.h>

namespace kivo::cli {

OneOfTwoTexts either_option_texts(std::string_view first_name, std::string_view second_name) {
  std::string neither = fmt::format("Please provide either {} or {}", first_name, second_name);
  std::string both = neither + ", not both";
  return OneOfTwoTexts{std::move(neither), std::move(both)};
}

OneOfTwoTexts one_text(std::string_view text) { return OneOfTwoTexts{std::string(text), std::string(text)}; }

base::Result<ChosenOption> require_exactly_one_option(std::optional<std::string> first,
                                                      std::optional<std::string> second, const OneOfTwoTexts& texts) {
  if (first && second) return base::fail(texts.both);
  if (first) return ChosenOption{ChosenOption::Which::First, std::move(*first)};
  if (second) return ChosenOption{ChosenOption::Which::Second, std::move(*second)};
  return base::fail(texts.neither);
}

base::Result<ChosenOption> require_exactly_one_option(std::optional<std::string> first,
                                                      std::optional<std::string> second,
                                                      std::string_view first_name, std::string_view second_name) {
  return require_exactly_one_option(std::move(first), std::move(second),
                                    either_option_texts(first_name, second_name));
}

base::Result<std::optional<ChosenOption>> at_most_one_option(std::optional<std::string> first,
                                                             std::optional<std::string> second, std::string_view both) {
  if (!first && !second) return std::optional<ChosenOption>{};
  auto chosen = require_exactly_one_option(std::move(first), std::move(second), one_text(both));
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return std::optional<ChosenOption>(std::move(*chosen));
}

}  // namespace kivo::cli
