// The kind of an extra field as item templates name it ("text", "hidden",
// "totp"), and the typed extra field made from a template's one.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace kivo::api {

// The kinds of an extra field whose value is a text.
enum class ExtraFieldKind { Text, Hidden, Totp };

// Trims white space at both ends, lower-cases, then "text", "hidden" or
// "totp"; anything else fails with "Invalid field type '{}'. Valid types:
// text, hidden, totp" showing the text as given.
base::Result<ExtraFieldKind> parse_extra_field_type(std::string_view text);

struct TemplateExtraField {
  std::string kind;
  std::string name;
  base::SecretString value;
};

struct TypedExtraField {
  ExtraFieldKind kind = ExtraFieldKind::Text;
  std::string name;
  base::SecretString value;
};

// Fails with "Invalid extra field '{}'" (the field's name), caused by the
// error of `parse_extra_field_type`.
base::Result<TypedExtraField> extra_field_from_template(TemplateExtraField field);

}  // namespace kivo::api
