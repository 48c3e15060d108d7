// One named field of a decrypted item, and the current TOTP code of a TOTP
// value: what `item view --field`, `item totp` and secret references print.
//
// Names are matched on the item's field list (kivo/item/fields.h), in its
// order, after full Unicode lower-casing of both sides and without
// trimming: first the whole name, then, when nothing matched, the part after
// the name's last "." (so "password" finds "Server.Password" unless a field
// is named "password" outright).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "kivo/item/fields.h"
#include "kivo/item/item_model.h"

namespace kivo::cli {

struct FoundItemField {
  ItemFieldKind kind = ItemFieldKind::Text;
  base::SecretString value;
};

// Nothing when no field matches; never fails.
std::optional<FoundItemField> find_item_field(const ItemData& item, std::string_view name);

// The field list of one item with every name lower-cased once, for looking
// up many fields of the same item: `find` matches as `find_item_field`
// does. The values stay in zeroing buffers until the index is released.
class ItemFieldIndex {
 public:
  explicit ItemFieldIndex(const ItemData& item);

  // A copy of the field's value; nothing when no field matches.
  std::optional<FoundItemField> find(std::string_view name) const;

 private:
  std::vector<ItemField> fields_;
  std::vector<std::string> names_;       // each field's whole name, lower-cased
  std::vector<std::string> last_parts_;  // the part after its last ".", lower-cased
};

// The code of an otpauth URI or a bare base32 secret at Unix time `now`:
// its digits only, leading zeros kept (SHA1, 6 digits and 30 seconds unless
// the URI says otherwise). Errors: "Failed to parse TOTP content. Please
// ensure the field contains a valid TOTP URI or base32 secret" or "Failed to
// generate TOTP token", each over the TOTP error.
base::Result<base::SecretString> generate_totp_code_at(std::string_view content, std::uint64_t now);

// `generate_totp_code_at` the current time of the system clock.
base::Result<base::SecretString> generate_totp_code(std::string_view content);

}  // namespace kivo::cli
