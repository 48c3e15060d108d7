// The request bodies of the item command's writes to existing items, and
// the record printed after an alias is created.
//
//   DELETE /kivo/v1/share/{share}/item      {"Items":[{"ItemID":"...","Revision":3}],"SkipTrash":true}
//   PUT /kivo/v1/share/{share}/item/{item}
//   {"KeyRotation":0,"LastRevision":4,"Content":"<base64>","ContentFormatVersion":7}
//
// Bodies are compact JSON with the keys in this order; the alias record is
// printed indented, {"id": ..., "alias": ...}.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "tavik/client/request.h"

namespace kivo::cli {

struct ItemRevisionRef {
  std::string item_id;
  std::uint64_t revision = 0;
  static auto json_record() {
    using namespace base::json;
    return record<ItemRevisionRef>("ItemRevisionRef", field("ItemID", &ItemRevisionRef::item_id),
                                   field("Revision", &ItemRevisionRef::revision));
  }
};

struct DeleteItemsRequest {
  std::vector<ItemRevisionRef> items;
  bool skip_trash = true;  // the permanent delete always skips the trash
  static auto json_record() {
    using namespace base::json;
    return record<DeleteItemsRequest>("DeleteItemsRequest", field("Items", &DeleteItemsRequest::items),
                                      field("SkipTrash", &DeleteItemsRequest::skip_trash));
  }
};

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

struct CreatedAliasOutput {
  std::string id;
  std::string alias;
  static auto json_record() {
    using namespace base::json;
    return record<CreatedAliasOutput>("CreatedAliasOutput", field("id", &CreatedAliasOutput::id),
                                      field("alias", &CreatedAliasOutput::alias));
  }
};

// The request with the body as its JSON content; method, path, headers and
// time settings kept.
tavik::HttpReq serialize_delete_items_request(tavik::HttpReq request, const DeleteItemsRequest& body);
tavik::HttpReq serialize_update_item_request(tavik::HttpReq request, const UpdateItemRequest& body);

// The indented record, without a final line break.
std::string serialize_alias_content(const CreatedAliasOutput& output);

}  // namespace kivo::cli
