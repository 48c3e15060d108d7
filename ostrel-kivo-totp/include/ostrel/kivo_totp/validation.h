// Checks of the values typed into items' fields, so that no item is stored
// with a TOTP value from which no code can be made.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/result.h"

namespace ostrel::kivo_totp {

// Success for an empty text; otherwise the text must parse as a TOTP value
// with a secret that is not blank, and a code must be computable from it.
base::Result<void> validate_totp_value(std::string_view value);

// An extra field as the user or a template gives it.
struct ExtraFieldInput {
  struct Text {
    std::string value;
  };
  struct Hidden {
    std::string value;
  };
  struct Totp {
    std::string value;
  };
  struct Timestamp {
    std::int64_t value;
  };
  std::string name;
  std::variant<Text, Hidden, Totp, Timestamp> value;
};

// A checked extra field: the trimmed name and the normalised value, of the
// same kind as the input. The item model turns it into its own field record.
struct CheckedExtraField {
  std::string name;
  std::variant<ExtraFieldInput::Text, ExtraFieldInput::Hidden, ExtraFieldInput::Totp, ExtraFieldInput::Timestamp>
      content;
};

// Trims the name and the text values; checks TOTP values with
// `validate_totp_value`, wrapped in "Invalid TOTP value for field '{}'".
base::Result<CheckedExtraField> check_extra_field(ExtraFieldInput input);

}  // namespace ostrel::kivo_totp
