// Conversions between the item JSON model and the item content message.
//
// To the message (for writing an item): total, nothing is validated, the
// record is consumed. `title` becomes `Metadata.name`, a login's `email` and
// `username` become `item_email` and `item_username`, enums go by number, an
// extra-field time becomes a Timestamp with 0 nanos, and a login without
// autofill URLs gets one `Default` autofill URL per URL.
//
// From the message (for reading an item): absent sub-messages read as empty
// ones, unknown fields are dropped, an enum number outside its range becomes
// member 0, timestamp nanos are dropped, an extra field without a value is
// an empty text. An item without a content type fails with "Item content is
// missing or has an unknown content type".
#pragma once

#include "base/result.h"
#include "kivo/item/item_model.h"
#include "ostrel/kivo_types/item_proto.h"

namespace kivo {

namespace pb = ::ostrel_kivo_item_v1;

pb::Item item_data_to_proto(ItemData data);
pb::Content item_content_to_proto(ItemDataContent content);
pb::ItemLogin login_to_proto(LoginItem login);
pb::ItemIdentity identity_to_proto(IdentityItem identity);
pb::CustomSection custom_section_to_proto(CustomSection section);
pb::ExtraField extra_field_to_proto(ItemExtraField field);
pb::Passkey passkey_to_proto(Passkey passkey);

base::Result<ItemData> item_data_from_proto(pb::Item item);
base::Result<ItemDataContent> item_content_from_proto(pb::Content content);
ItemExtraField extra_field_from_proto(pb::ExtraField field);

}  // namespace kivo
