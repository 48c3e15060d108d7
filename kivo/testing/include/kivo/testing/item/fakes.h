// Doubles for the item-reading tests: sealed revisions made with the
// library's own cipher and content encoder (the tests check the reading,
// not the sealing) and a logger on standard error for the item targets.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/log.h"
#include "kivo/api/item.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/item/item_model.h"
#include "kivo/item/proto_convert.h"
#include "kivo/testing/shares/fakes.h"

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

// The user-access answer of a user on the given plan type.
inline std::string user_access_body(std::string_view plan_type) {
  return R"({"Code":1000,"Access":{"Plan":{"Type":")" + std::string(plan_type) +
         R"(","InternalName":"p","DisplayName":"P","ManageSubscription":false,"SubscriptionRenewal":false,)"
         R"("HideUpgrade":false,"ManageAlias":false,"StorageAllowed":false,"StorageMaxFileSize":0,)"
         R"("StorageUsed":0,"StorageQuota":0},"Monitor":{"OstrelAddress":false,"Aliases":false},)"
         R"("PendingInvites":0,"WaitingNewUserInvites":0,"UserData":{"DefaultShareID":null,)"
         R"("AliasSyncEnabled":false,"PendingAliasToSync":0}}})";
}

// A client over scripted answers with shares s1, s2 and s3 of the given
// target types, each with share key 'a' (rotation 0) stored, and 'b'
// (rotation 1) when asked.
class ItemSharesTest : public ShareTest {
 protected:
  void set_up_shares(std::array<int, 3> types, bool second_rotation) {
    install_item_test_logger();
    rt_ = std::move(*base::Runtime::build(4, 4));
    features_ = std::make_shared<ShareFeatures>();
    items_ = std::make_shared<RoutedSender>();
    client_ = scripted_client(features_, items_);
    items_->answers["kivo/v1/share"] = {200, shares_body({share_json("s1", types[0]), share_json("s2", types[1]),
                                                          share_json("s3", types[2])})};
    for (const char* share : {"s1", "s2", "s3"}) {
      stored().rows[share][0] = key32('a');
      if (second_rotation) stored().rows[share][1] = key32('b');
    }
  }


  std::shared_ptr<RoutedSender> items_;
};

// Shares s1 (vault), s2 (item share) and s3 (folder), each with share keys
// 'a' (rotation 0) and 'b' (rotation 1) already stored.
class ItemReadingTest : public ItemSharesTest {
 public:
  void SetUp() override {
    set_up_shares({1, 2, 3}, true);
    client_.cache_mask = 0x5a;
  }
  std::vector<std::string> ids(const std::vector<ItemWithItemKey>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.item.id);
    return out;
  }
  std::size_t page_requests() { return items_->count("kivo/v1/share/s1/item"); }
};

}  // namespace kivo::testing_support
