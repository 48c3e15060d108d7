// Doubles for the item-reading tests: sealed revisions made with the
// library's own cipher and content encoder (the tests check the reading,
// not the sealing) and a logger on standard error for the item targets.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../shares/share_fakes.h"
#include "base/log.h"
#include "kivo/api/item.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/item/item_model.h"
#include "kivo/item/proto_convert.h"

namespace kivo::testing_support {

inline void install_item_test_logger() {
  static const bool installed = [] {
    base::log::Filter filter(std::nullopt);
    filter.add("kivo::item", base::log::Level::Trace);
    return base::log::install(filter, base::log::Format{false, false, false});
  }();
  (void)installed;
}

// A 32-byte key named by one letter.
inline std::string key32(char c) { return std::string(32, c); }

inline ItemData note_data(std::string title) {
  ItemData d;
  d.title = std::move(title);
  d.note = "note of " + d.title;
  d.item_uuid = "uuid-" + d.title;
  d.content = NoteItem{};
  return d;
}

// A revision whose item key `item_key` is sealed under `wrapping_key`.
inline api::ItemRevision sealed_revision(std::string id, std::uint8_t rotation, const std::string& wrapping_key,
                                         const ItemData& data, const std::string& item_key = key32('i')) {
  api::ItemRevision r;
  r.item_id = std::move(id);
  r.revision = 1;
  r.key_rotation = rotation;
  r.state = 1;
  r.create_time = 1700000000;
  r.modify_time = 1700000001;
  auto proto = ostrel::kivo_types::encode_item_proto(item_data_to_proto(data));
  auto content = encrypt_symmetric(proto->span(), bytes(item_key), EncryptionTagKind::ItemContent);
  r.content = base::base64_encode(*content);
  auto sealed_key = encrypt_symmetric(bytes(item_key), bytes(wrapping_key), EncryptionTagKind::ItemKey);
  r.item_key = base::base64_encode(*sealed_key);
  return r;
}

inline std::string items_page(const std::vector<api::ItemRevision>& revisions, std::optional<std::string> token) {
  api::GetItemsResponse page;
  page.items.revisions_data = revisions;
  page.items.last_token = std::move(token);
  return base::json::to_json(page);
}

}  // namespace kivo::testing_support
