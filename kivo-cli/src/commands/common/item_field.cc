/*
 * Finds one field of an item by name and computes TOTP codes. A lookup goes through
 * `ItemFieldIndex`, which lower-cases the names once when built and then compares them in two
 * passes. The TOTP functions are separate and take the field's text, with the clock read only in
 * the outer one.
 */
#include "commands/common/item_field.h"

#include <ctime>
#include <string>
#include <vector>

#include "cli/value_lists.h"
#include "ostrel/kivo_totp/totp.h"

namespace kivo::cli {

namespace totp = ostrel::kivo_totp;

namespace {

std::string_view last_part(std::string_view name) {
  // "a.b.c" gives "c"; a name ending in a dot gives an empty part.
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

}  // namespace

std::optional<FoundItemField> find_item_field(const ItemData& item, std::string_view name) {
  return ItemFieldIndex(item).find(name);
}

ItemFieldIndex::ItemFieldIndex(const ItemData& item) : fields_(item_fields(item)) {
  // The three vectors run in parallel: index i means the same field in each, which `find` relies
  // on.
  names_.reserve(fields_.size());
  last_parts_.reserve(fields_.size());
  for (const ItemField& f : fields_) {
    names_.push_back(unicode_lower(f.name));
    last_parts_.push_back(unicode_lower(last_part(f.name)));
  }
}

std::optional<FoundItemField> ItemFieldIndex::find(std::string_view name) const {
  const std::string wanted = unicode_lower(name);
  // The whole-name pass finishes before any last part is tried, so "password" beats an earlier
  // "Server.Password". Within a pass the first field wins.
  for (const std::vector<std::string>* lowered : {&names_, &last_parts_}) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if ((*lowered)[i] == wanted) return FoundItemField{fields_[i].kind, fields_[i].value.clone()};
    }
  }
  return std::nullopt;
}

base::Result<base::SecretString> generate_totp_code_at(std::string_view content, std::uint64_t now) {
  auto definition = totp::parse_totp_uri(content);
  if (!definition) {
    return base::fail(totp::to_error(definition.error())
                          .context("Failed to parse TOTP content. Please ensure the field contains a valid TOTP URI "
                                   "or base32 secret"));
  }
  auto code = totp::generate_token(*definition, now);
  if (!code) return base::fail(totp::to_error(code.error()).context("Failed to generate TOTP token"));
  return std::move(*code);
}

base::Result<base::SecretString> generate_totp_code(std::string_view content) {
  const std::time_t now = std::time(nullptr);
  // `std::time` returns -1 on failure, which would become a huge unsigned time if cast directly.
  return generate_totp_code_at(content, now < 0 ? 0 : static_cast<std::uint64_t>(now));
}

}  // namespace kivo::cli
