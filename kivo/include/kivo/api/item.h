// Items as the service stores them: encrypted content and key as base64 text,
// with plain revision, state, flags and times. Nothing is decoded here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace kivo::api {

// One revision of one item.
struct ItemRevision {
  std::string item_id;
  std::uint64_t revision = 0;
  std::int32_t content_format_version = 0;
  std::uint8_t key_rotation = 0;
  std::string content;
  std::optional<std::string> item_key;
  std::uint8_t state = 0;
  std::uint64_t flags = 0;
  std::optional<std::string> alias_email;
  std::uint64_t create_time = 0;
  std::uint64_t modify_time = 0;
  std::optional<std::uint64_t> last_use_time;
  std::optional<std::string> folder_id;
  bool pinned = false;

  bool operator==(const ItemRevision&) const = default;
  static auto json_record() {
    using namespace base::json;
    using R = ItemRevision;
    return record<R>("ItemRevision", field("ItemID", &R::item_id), field("Revision", &R::revision),
                     field("ContentFormatVersion", &R::content_format_version),
                     field("KeyRotation", &R::key_rotation), field("Content", &R::content),
                     field("ItemKey", &R::item_key), field("State", &R::state), field("Flags", &R::flags),
                     field("AliasEmail", &R::alias_email), field("CreateTime", &R::create_time),
                     field("ModifyTime", &R::modify_time), field("LastUseTime", &R::last_use_time),
                     field("FolderID", &R::folder_id), defaulted("Pinned", &R::pinned));
  }
};

// One page of a share's items.
struct ItemsList {
  std::vector<ItemRevision> revisions_data;
  std::optional<std::string> last_token;
  static auto json_record() {
    using namespace base::json;
    return record<ItemsList>("ItemsList", field("RevisionsData", &ItemsList::revisions_data),
                             field("LastToken", &ItemsList::last_token));
  }
};

// GET /kivo/v1/share/{share}/item
struct GetItemsResponse {
  ItemsList items;
  static auto json_record() {
    using namespace base::json;
    return record<GetItemsResponse>("GetItemsResponse", field("Items", &GetItemsResponse::items));
  }
};

// GET /kivo/v1/share/{share}/item/{item}
struct GetItemResponse {
  ItemRevision item;
  static auto json_record() {
    using namespace base::json;
    return record<GetItemResponse>("GetItemResponse", field("Item", &GetItemResponse::item));
  }
};

// The items moved into another share, as they now stand there.
struct MoveItemResponse {
  std::vector<ItemRevision> items;
  static auto json_record() {
    using namespace base::json;
    return record<MoveItemResponse>("MoveItemResponse", field("Items", &MoveItemResponse::items));
  }
};

// The answer to item creation (also to alias creation).
struct CreateItemResponse {
  ItemRevision item;
  static auto json_record() {
    using namespace base::json;
    return record<CreateItemResponse>("CreateItemResponse", field("Item", &CreateItemResponse::item));
  }
};

// One key of an item, for one key rotation.
struct ItemKeyResponse {
  std::uint8_t key_rotation = 0;
  std::string key;
  static auto json_record() {
    using namespace base::json;
    return record<ItemKeyResponse>("ItemKeyResponse", field("KeyRotation", &ItemKeyResponse::key_rotation),
                                   field("Key", &ItemKeyResponse::key));
  }
};

struct ItemKeysResponse {
  std::vector<ItemKeyResponse> keys;
  std::uint32_t total = 0;
  static auto json_record() {
    using namespace base::json;
    return record<ItemKeysResponse>("ItemKeysResponse", field("Keys", &ItemKeysResponse::keys),
                                    field("Total", &ItemKeysResponse::total));
  }
};

// GET /kivo/v1/share/{share}/item/{item}/key
struct GetItemKeysResponse {
  std::int32_t code = 0;
  ItemKeysResponse keys;
  static auto json_record() {
    using namespace base::json;
    return record<GetItemKeysResponse>("GetItemKeysResponse", field("Code", &GetItemKeysResponse::code),
                                       field("Keys", &GetItemKeysResponse::keys));
  }
};

// One page of an item's revision history.
struct ItemRevisionListResponse {
  std::vector<ItemRevision> revisions_data;
  std::uint32_t total = 0;
  std::optional<std::string> last_token;
  static auto json_record() {
    using namespace base::json;
    using R = ItemRevisionListResponse;
    return record<R>("ItemRevisionListResponse", field("RevisionsData", &R::revisions_data),
                     field("Total", &R::total), field("LastToken", &R::last_token));
  }
};

// GET /kivo/v1/share/{share}/item/{item}/revision
struct GetItemRevisionListResponse {
  ItemRevisionListResponse revisions;
  static auto json_record() {
    using namespace base::json;
    return record<GetItemRevisionListResponse>("GetItemRevisionListResponse",
                                               field("Revisions", &GetItemRevisionListResponse::revisions));
  }
};

// The item-creation body. `FolderID` is left out when the item is in no folder.
struct CreateItemRequest {
  std::uint8_t key_rotation = 0;
  std::uint32_t content_format_version = 0;
  std::string content;
  std::string item_key;
  std::optional<std::string> folder_id;
  static auto json_record() {
    using namespace base::json;
    using R = CreateItemRequest;
    return record<R>("CreateItemRequest", field("KeyRotation", &R::key_rotation),
                     field("ContentFormatVersion", &R::content_format_version), field("Content", &R::content),
                     field("ItemKey", &R::item_key), field("FolderID", &R::folder_id).skip_none());
  }
};

// PUT /kivo/v1/share/{share}/item/read: the items viewed, all with the same time.
struct ItemTime {
  std::string item_id;
  std::int64_t timestamp = 0;
  static auto json_record() {
    using namespace base::json;
    return record<ItemTime>("ItemTime", field("ItemID", &ItemTime::item_id), field("Timestamp", &ItemTime::timestamp));
  }
};

struct ReportItemsReadRequest {
  std::vector<ItemTime> item_times;
  static auto json_record() {
    using namespace base::json;
    return record<ReportItemsReadRequest>("ReportItemsReadRequest",
                                          field("ItemTimes", &ReportItemsReadRequest::item_times));
  }
};

// One item at the revision the client last read: the entries of the trash,
// restore and permanent-delete bodies.
struct ItemRevisionRef {
  std::string item_id;
  std::uint64_t revision = 0;
  bool operator==(const ItemRevisionRef&) const = default;
  static auto json_record() {
    using namespace base::json;
    return record<ItemRevisionRef>("ItemRevisionRef", field("ItemID", &ItemRevisionRef::item_id),
                                   field("Revision", &ItemRevisionRef::revision));
  }
};

// POST /kivo/v1/share/{share}/item/trash and .../untrash (at most 100 items of one share).
struct TrashItemsRequest {
  std::vector<ItemRevisionRef> items;
  static auto json_record() {
    using namespace base::json;
    return record<TrashItemsRequest>("TrashItemsRequest", field("Items", &TrashItemsRequest::items));
  }
};

// DELETE /kivo/v1/share/{share}/item (at most 100 items of one share).
struct DeleteItemsRequest {
  std::vector<ItemRevisionRef> items;
  bool skip_trash = true;  // the permanent delete always skips the trash
  static auto json_record() {
    using namespace base::json;
    return record<DeleteItemsRequest>("DeleteItemsRequest", field("Items", &DeleteItemsRequest::items),
                                      field("SkipTrash", &DeleteItemsRequest::skip_trash));
  }
};

// PUT /kivo/v1/share/{share}/item/{item}: a new revision of the content,
// sealed with the item key of `KeyRotation`, over `LastRevision`.
struct UpdateItemRequest {
  std::uint8_t key_rotation = 0;
  std::uint64_t last_revision = 0;
  std::string content;  // standard base64 of the sealed content
  std::uint32_t content_format_version = 7;
  static auto json_record() {
    using namespace base::json;
    using R = UpdateItemRequest;
    return record<R>("UpdateItemRequest", field("KeyRotation", &R::key_rotation),
                     field("LastRevision", &R::last_revision), field("Content", &R::content),
                     field("ContentFormatVersion", &R::content_format_version));
  }
};

// One item key sealed for its new holder, under its own rotation.
struct MoveItemKey {
  std::uint8_t key_rotation = 0;
  std::string key;  // standard base64 of the blob
  static auto json_record() {
    using namespace base::json;
    return record<MoveItemKey>("MoveItemKey", field("KeyRotation", &MoveItemKey::key_rotation),
                               field("Key", &MoveItemKey::key));
  }
};

struct MoveItemEntry {
  std::string item_id;
  std::vector<MoveItemKey> item_keys;
  static auto json_record() {
    using namespace base::json;
    return record<MoveItemEntry>("MoveItemEntry", field("ItemID", &MoveItemEntry::item_id),
                                 field("ItemKeys", &MoveItemEntry::item_keys));
  }
};

// PUT /kivo/v1/share/{source share}/item/share: the items go to `ShareID`.
struct MoveItemsRequest {
  std::string share_id;
  std::vector<MoveItemEntry> items;
  static auto json_record() {
    using namespace base::json;
    return record<MoveItemsRequest>("MoveItemsRequest", field("ShareID", &MoveItemsRequest::share_id),
                                    field("Items", &MoveItemsRequest::items));
  }
};

struct MoveItemToFolderEntry {
  std::string item_id;
  std::uint64_t revision = 0;
  std::vector<MoveItemKey> item_keys;
  static auto json_record() {
    using namespace base::json;
    using R = MoveItemToFolderEntry;
    return record<R>("MoveItemToFolderEntry", field("ItemID", &R::item_id), field("Revision", &R::revision),
                     field("ItemKeys", &R::item_keys));
  }
};

// PUT /kivo/v1/share/{share}/item/folder: `FolderID` null for the top of
// the vault.
struct MoveItemsToFolderRequest {
  std::optional<std::string> folder_id;
  std::vector<MoveItemToFolderEntry> items;
  static auto json_record() {
    using namespace base::json;
    using R = MoveItemsToFolderRequest;
    return record<R>("MoveItemsToFolderRequest", field("FolderID", &R::folder_id), field("Items", &R::items));
  }
};

}  // namespace kivo::api
