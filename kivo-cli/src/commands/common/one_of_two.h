// The check a command makes of two options that name one thing in two ways
// (an identifier or a name): which one was given, or the command's own
// message when neither or both were.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kivo::cli {

// Which one of two options was given, with its value.
struct ChosenOption {
  enum class Which : std::uint8_t { First, Second };
  Which which = Which::First;
  std::string value;
  bool operator==(const ChosenOption&) const = default;
};

// What a command answers when neither or both of its two options are given.
struct OneOfTwoTexts {
  std::string neither;
  std::string both;
};

// "Please provide either {first_name} or {second_name}" when neither is
// given, the same with ", not both" appended when both are.
OneOfTwoTexts either_option_texts(std::string_view first_name, std::string_view second_name);

// The one text for both cases.
OneOfTwoTexts one_text(std::string_view text);

// Exactly one of the two, else the command's text. An option given with an
// empty value counts as given; nothing is trimmed.
base::Result<ChosenOption> require_exactly_one_option(std::optional<std::string> first,
                                                      std::optional<std::string> second, const OneOfTwoTexts& texts);

// The same with the texts of `either_option_texts`.
base::Result<ChosenOption> require_exactly_one_option(std::optional<std::string> first,
                                                      std::optional<std::string> second,
                                                      std::string_view first_name, std::string_view second_name);

// At most one of the two: nothing when neither is given, `both` when both
// are.
base::Result<std::optional<ChosenOption>> at_most_one_option(std::optional<std::string> first,
                                                             std::optional<std::string> second, std::string_view both);

}  // namespace kivo::cli
