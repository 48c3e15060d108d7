// The named values of an item: the vocabulary by which `--field` options and
// secret references address one field of an item.
//
// The list holds, in this order: "title" and "note"; every extra field under
// its own name; then the fixed entries of the item's kind with the aliases
// that name the same value ("totp" and "totp_uri", "zip" and "postal_code",
// "private key" beside "private_key", ...); then the kind's lists of extra
// fields and its sections, a section field named "<section>.<field>". A fixed
// entry with an empty text is left out (all of its aliases with it); the card
// type and the Wi-Fi security are always there. Names are not deduplicated.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/secret.h"
#include "kivo/item/item_model.h"

namespace kivo {

enum class ItemFieldKind : std::uint8_t { Text = 0, Hidden = 1, Totp = 2 };

struct ItemField {
  std::string name;
  ItemFieldKind kind = ItemFieldKind::Text;
  base::SecretString value;  // copied from the item; wiped on release
};

// Text and hidden fields give their text, a TOTP field its stored URI or
// secret, a timestamp its number of seconds in decimal (as `Text`).
std::pair<ItemFieldKind, base::SecretString> extra_field_to_field_value(const ExtraFieldContent& content);

// Never fails; reads the item and copies what it needs.
std::vector<ItemField> item_fields(const ItemData& item);

}  // namespace kivo
