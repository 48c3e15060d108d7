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
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

}  // namespace

std::optional<FoundItemField> find_item_field(const ItemData& item, std::string_view name) {
  std::vector<ItemField> fields = item_fields(item);
  const std::string wanted = unicode_lower(name);
  auto found = [](ItemField& f) { return FoundItemField{f.kind, std::move(f.value)}; };
  for (ItemField& f : fields) {
    if (unicode_lower(f.name) == wanted) return found(f);
  }
  for (ItemField& f : fields) {
    if (unicode_lower(last_part(f.name)) == wanted) return found(f);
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
  return generate_totp_code_at(content, now < 0 ? 0 : static_cast<std::uint64_t>(now));
}

}  // namespace kivo::cli
