// Editing a decrypted item by field name, for `item update`.
//
// A name is resolved against the item in a fixed order: its title and note,
// its extra fields, the fields of its kind, and (identities, SSH keys,
// Wi-Fi and custom items) the fields of its sections and detail lists. Names
// match case-insensitively (both sides lower-cased, the first match in list
// order wins); values are stored as given. A name that matches nothing
// becomes a new text extra field, named as written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kivo/api/extra_field.h"
#include "kivo/item/item_model.h"

namespace kivo::cli {

// Signed Unix seconds from trimmed decimal digits with an optional sign; else
// "Invalid timestamp value '{}'. Expected a Unix timestamp in seconds (e.g.,
// 1783029600)." with the text as given.
base::Result<std::int64_t> parse_item_timestamp(std::string_view text);

// Writes the value into the field, keeping its kind: "Editing TOTP fields is
// unsupported" for a TOTP field, `parse_item_timestamp` for a timestamp.
base::Result<void> apply_extra_field_value(ItemExtraField& field, std::string_view value);

// The first field of that name gets the value; false when none has it.
base::Result<bool> update_extra_field_in_list(std::vector<ItemExtraField>& fields, std::string_view name,
                                              std::string_view value);
// In the sections: "section.field" (split at the first ".") names one field
// of one section and nothing else; a name without "." the first field of
// that name in any section.
base::Result<bool> update_section_field(std::vector<CustomSection>& sections, std::string_view name,
                                        std::string_view value);

// The first stage: title and note, extra fields, the kind's own fields; else
// a new text extra field is appended. True when the field is new.
base::Result<bool> set_item_field(ItemData& item, std::string_view name, std::string_view value);

// The whole resolution; true when a new extra field was appended.
base::Result<bool> update_item_field(ItemData& item, std::string_view name, std::string_view value);

// `update_item_field`, and a new field then takes `type`: hidden as it is,
// TOTP only once the value passes the TOTP check (else the field is taken
// off again and the check's error returned); existing fields keep theirs.
base::Result<bool> set_item_field_typed(ItemData& item, std::string_view name, std::string_view value,
                                        api::ExtraFieldKind type);

// One `--field` value split at its first "=" (neither side trimmed; the
// value may hold more "="). "Invalid field format '{}'. Expected
// 'field_name=field_value'" without one.
struct FieldAssignment {
  std::string name;
  std::string value;
  bool operator==(const FieldAssignment&) const = default;
};
base::Result<FieldAssignment> parse_field_assignment(std::string_view text);

}  // namespace kivo::cli
