#include "kivo/api/extra_field.h"

#include "base/text.h"

namespace kivo::api {

base::Result<ExtraFieldKind> parse_extra_field_type(std::string_view text) {
  std::string kind = base::to_ascii_lower(base::trim_white_space(text));
  if (kind == "text") return ExtraFieldKind::Text;
  if (kind == "hidden") return ExtraFieldKind::Hidden;
  if (kind == "totp") return ExtraFieldKind::Totp;
  return base::fail("Invalid field type '" + std::string(text) + "'. Valid types: text, hidden, totp");
}

base::Result<TypedExtraField> extra_field_from_template(TemplateExtraField field) {
  auto kind = parse_extra_field_type(field.kind);
  if (!kind) return base::fail(std::move(kind.error()).context("Invalid extra field '" + field.name + "'"));
  return TypedExtraField{*kind, std::move(field.name), std::move(field.value)};
}

}  // namespace kivo::api
