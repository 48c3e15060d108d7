#include "commands/item/field_edit.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "ostrel/kivo_common/text.h"
#include "ostrel/kivo_totp/validation.h"

namespace kivo::cli {

namespace {

using ostrel::kivo_common::to_lower_full;

bool same_name(std::string_view stored, const std::string& wanted_lower) { return to_lower_full(stored) == wanted_lower; }

base::Error totp_unsupported() { return base::Error("Editing TOTP fields is unsupported"); }

// The kind's own fields by (lower-cased) name; null when the kind has none
// of that name.
std::string* kind_text_field(ItemDataContent& content, const std::string& name) {
  if (auto* login = std::get_if<LoginItem>(&content)) {
    if (name == "username") return &login->username;
    if (name == "password") return &login->password;
    if (name == "email") return &login->email;
    return nullptr;
  }
  if (auto* card = std::get_if<CreditCardItem>(&content)) {
    if (name == "cardholder_name") return &card->cardholder_name;
    if (name == "number") return &card->number;
    if (name == "cvv" || name == "cvc" || name == "verification_number") return &card->verification_number;
    if (name == "expiration_date") return &card->expiration_date;
    if (name == "pin") return &card->pin;
    return nullptr;
  }
  if (auto* boxed = std::get_if<Indirect<IdentityItem>>(&content)) {
    IdentityItem& id = **boxed;
    const std::pair<std::string_view, std::string*> names[] = {
        {"full_name", &id.full_name},
        {"first_name", &id.first_name},
        {"middle_name", &id.middle_name},
        {"last_name", &id.last_name},
        {"birthdate", &id.birthdate},
        {"gender", &id.gender},
        {"email", &id.email},
        {"phone_number", &id.phone_number},
        {"organization", &id.organization},
        {"job_title", &id.job_title},
        {"company", &id.company},
        {"website", &id.website},
        {"license_number", &id.license_number},
        {"city", &id.city},
        {"address", &id.street_address},
        {"street_address", &id.street_address},
        {"zip", &id.zip_or_postal_code},
        {"postal_code", &id.zip_or_postal_code},
        {"zip_or_postal_code", &id.zip_or_postal_code},
        {"state", &id.state_or_province},
        {"province", &id.state_or_province},
        {"state_or_province", &id.state_or_province},
        {"country", &id.country_or_region},
        {"region", &id.country_or_region},
        {"country_or_region", &id.country_or_region},
        {"ssn", &id.social_security_number},
        {"social_security_number", &id.social_security_number},
        {"passport", &id.passport_number},
        {"passport_number", &id.passport_number},
    };
    for (const auto& [n, field] : names) {
      if (n == name) return field;
    }
    return nullptr;
  }
  if (auto* ssh = std::get_if<SshKeyItem>(&content)) {
    if (name == "private_key" || name == "private key") return &ssh->private_key;
    if (name == "public_key" || name == "public key") return &ssh->public_key;
    return nullptr;
  }
  if (auto* wifi = std::get_if<WifiItem>(&content)) {
    if (name == "ssid") return &wifi->ssid;
    if (name == "password") return &wifi->password;
    return nullptr;
  }
  return nullptr;
}

// Stage 3: true when a field of the kind took the value.
bool set_kind_field(ItemDataContent& content, const std::string& name, std::string_view value) {
  if (auto* login = std::get_if<LoginItem>(&content); login && name == "urls") {
    std::vector<std::string> urls;
    std::size_t start = 0;
    while (start <= value.size()) {
      const std::size_t comma = value.find(',', start);
      const std::size_t end = comma == std::string_view::npos ? value.size() : comma;
      std::string piece(base::trim_white_space(value.substr(start, end - start)));
      if (!piece.empty()) urls.push_back(std::move(piece));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    login->urls = std::move(urls);
    return true;
  }
  if (auto* wifi = std::get_if<WifiItem>(&content); wifi && name == "security") {
    const std::string lower = to_lower_full(value);
    if (lower == "wpa") wifi->security = WifiSecurity::WPA;
    if (lower == "wpa2") wifi->security = WifiSecurity::WPA2;
    if (lower == "wpa3") wifi->security = WifiSecurity::WPA3;
    if (lower == "wep") wifi->security = WifiSecurity::WEP;
    return true;  // any other value leaves the security as it was
  }
  if (auto* custom = std::get_if<CustomItem>(&content)) {
    for (auto& section : custom->sections) {
      for (auto& field : section.section_fields) {
        const auto kind = field.content.kind;
        if (kind != ExtraFieldContent::Kind::Text && kind != ExtraFieldContent::Kind::Hidden) continue;
        if (!same_name(field.name, name)) continue;
        field.content.text = std::string(value);
        return true;
      }
    }
    return false;
  }
  if (std::string* field = kind_text_field(content, name)) {
    *field = std::string(value);
    return true;
  }
  return false;
}

}  // namespace

base::Result<std::int64_t> parse_item_timestamp(std::string_view text) {
  const std::string_view trimmed = base::trim_white_space(text);
  std::string_view digits = trimmed;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const bool all_digits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  std::int64_t value = 0;
  if (all_digits) {
    // Parsed with its sign so that the most negative value fits.
    std::string signed_text;
    signed_text.reserve(digits.size() + 1);
    if (negative) signed_text.push_back('-');
    signed_text.append(digits);
    const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (ec == std::errc() && end == signed_text.data() + signed_text.size()) return value;
  }
  return base::fail(fmt::format(
      "Invalid timestamp value '{}'. Expected a Unix timestamp in seconds (e.g., 1783029600).", text));
}

base::Result<void> apply_extra_field_value(ItemExtraField& field, std::string_view value) {
  switch (field.content.kind) {
    case ExtraFieldContent::Kind::Totp:
      return std::unexpected(totp_unsupported());
    case ExtraFieldContent::Kind::Timestamp: {
      auto seconds = parse_item_timestamp(value);
      if (!seconds) return std::unexpected(std::move(seconds.error()));
      field.content.timestamp = *seconds;
      return {};
    }
    case ExtraFieldContent::Kind::Text:
    case ExtraFieldContent::Kind::Hidden:
      field.content.text = std::string(value);
      return {};
  }
  return {};
}

base::Result<bool> update_extra_field_in_list(std::vector<ItemExtraField>& fields, std::string_view name,
                                              std::string_view value) {
  const std::string wanted = to_lower_full(name);
  for (auto& field : fields) {
    if (!same_name(field.name, wanted)) continue;
    if (auto applied = apply_extra_field_value(field, value); !applied) return std::unexpected(std::move(applied.error()));
    return true;
  }
  return false;
}

base::Result<bool> update_section_field(std::vector<CustomSection>& sections, std::string_view name,
                                        std::string_view value) {
  const std::size_t dot = name.find('.');
  if (dot != std::string_view::npos) {
    const std::string section_name = to_lower_full(name.substr(0, dot));
    const std::string field_name = to_lower_full(name.substr(dot + 1));
    for (auto& section : sections) {
      if (!same_name(section.section_name, section_name)) continue;
      for (auto& field : section.section_fields) {
        if (!same_name(field.name, field_name)) continue;
        if (auto applied = apply_extra_field_value(field, value); !applied) {
          return std::unexpected(std::move(applied.error()));
        }
        return true;
      }
    }
    return false;
  }
  for (auto& section : sections) {
    auto updated = update_extra_field_in_list(section.section_fields, name, value);
    if (!updated || *updated) return updated;
  }
  return false;
}

base::Result<bool> set_item_field(ItemData& item, std::string_view name, std::string_view value) {
  const std::string wanted = to_lower_full(name);
  if (wanted == "title") {
    item.title = std::string(value);
    return false;
  }
  if (wanted == "note") {
    item.note = std::string(value);
    return false;
  }
  for (auto& field : item.extra_fields) {
    if (!same_name(field.name, wanted)) continue;
    if (field.content.kind == ExtraFieldContent::Kind::Totp) return std::unexpected(totp_unsupported());
    if (field.content.kind == ExtraFieldContent::Kind::Timestamp) continue;  // handled before this stage
    field.content.text = std::string(value);
    return false;
  }
  if (set_kind_field(item.content, wanted, value)) return false;
  item.extra_fields.push_back(ItemExtraField{std::string(name), ExtraFieldContent::make_text(std::string(value))});
  return true;
}

base::Result<bool> update_item_field(ItemData& item, std::string_view name, std::string_view value) {
  const std::string wanted = to_lower_full(name);
  for (auto& field : item.extra_fields) {
    if (!same_name(field.name, wanted)) continue;
    if (field.content.kind == ExtraFieldContent::Kind::Timestamp) {
      if (auto applied = apply_extra_field_value(field, value); !applied) {
        return std::unexpected(std::move(applied.error()));
      }
      return false;
    }
    break;
  }
  auto set = set_item_field(item, name, value);
  if (!set || !*set) return set;

  // Kinds with sections and detail lists search those before a new field
  // is kept.
  auto search = [&](ItemDataContent& content) -> std::optional<base::Result<bool>> {
    if (auto* boxed = std::get_if<Indirect<IdentityItem>>(&content)) {
      IdentityItem& id = **boxed;
      for (auto* list : {&id.extra_personal_details, &id.extra_address_details, &id.extra_contact_details,
                         &id.extra_work_details}) {
        auto found = update_extra_field_in_list(*list, name, value);
        if (!found || *found) return found;
      }
      return update_section_field(id.extra_sections, name, value);
    }
    if (auto* ssh = std::get_if<SshKeyItem>(&content)) return update_section_field(ssh->sections, name, value);
    if (auto* wifi = std::get_if<WifiItem>(&content)) return update_section_field(wifi->sections, name, value);
    if (auto* custom = std::get_if<CustomItem>(&content)) return update_section_field(custom->sections, name, value);
    return std::nullopt;
  };
  ItemExtraField added = std::move(item.extra_fields.back());
  item.extra_fields.pop_back();
  auto found = search(item.content);
  if (!found) {
    item.extra_fields.push_back(std::move(added));
    return true;
  }
  if (!*found) return std::unexpected(std::move(found->error()));
  if (**found) return false;
  item.extra_fields.push_back(std::move(added));
  return true;
}

base::Result<bool> set_item_field_typed(ItemData& item, std::string_view name, std::string_view value,
                                        api::ExtraFieldKind type) {
  auto updated = update_item_field(item, name, value);
  if (!updated || !*updated || type == api::ExtraFieldKind::Text) return updated;
  ItemExtraField& added = item.extra_fields.back();
  if (type == api::ExtraFieldKind::Hidden) {
    added.content.kind = ExtraFieldContent::Kind::Hidden;
    return true;
  }
  if (auto valid = ostrel::kivo_totp::validate_totp_value(added.content.text); !valid) {
    item.extra_fields.pop_back();
    return std::unexpected(std::move(valid.error()));
  }
  added.content.kind = ExtraFieldContent::Kind::Totp;
  return true;
}

base::Result<FieldAssignment> parse_field_assignment(std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    return base::fail(fmt::format("Invalid field format '{}'. Expected 'field_name=field_value'", text));
  }
  return FieldAssignment{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

}  // namespace kivo::cli
