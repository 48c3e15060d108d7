#include "ostrel/kivo_totp/validation.h"

#include <fmt/format.h>

#include "base/text.h"
#include "ostrel/kivo_totp/totp.h"

namespace ostrel::kivo_totp {

using base::trim_white_space;

base::Result<void> validate_totp_value(std::string_view value) {
  if (value.empty()) return {};
  auto definition = parse_totp_uri(value);
  if (!definition) {
    return base::fail(
        to_error(definition.error()).context("Invalid TOTP value. Expected an otpauth:// URI or a base32 secret"));
  }
  if (trim_white_space(definition->secret.view()).empty()) {
    return base::fail("Invalid TOTP value. The TOTP secret cannot be empty");
  }
  if (auto code = generate_token(*definition, 0); !code) {
    return base::fail(to_error(code.error()).context("Invalid TOTP value. Could not generate a code from the secret"));
  }
  return {};
}

base::Result<CheckedExtraField> check_extra_field(ExtraFieldInput input) {
  const std::string name(trim_white_space(input.name));
  if (name.empty()) return base::fail("Field name cannot be empty or whitespace-only");
  CheckedExtraField out{name, ExtraFieldInput::Text{}};
  if (auto* text = std::get_if<ExtraFieldInput::Text>(&input.value)) {
    out.content = ExtraFieldInput::Text{std::string(trim_white_space(text->value))};
  } else if (auto* hidden = std::get_if<ExtraFieldInput::Hidden>(&input.value)) {
    out.content = ExtraFieldInput::Hidden{std::string(trim_white_space(hidden->value))};
  } else if (auto* totp = std::get_if<ExtraFieldInput::Totp>(&input.value)) {
    std::string value(trim_white_space(totp->value));
    if (auto valid = validate_totp_value(value); !valid) {
      return base::fail(std::move(valid.error()).context(fmt::format("Invalid TOTP value for field '{}'", name)));
    }
    out.content = ExtraFieldInput::Totp{std::move(value)};
  } else {
    out.content = std::get<ExtraFieldInput::Timestamp>(input.value);
  }
  return out;
}

}  // namespace ostrel::kivo_totp
