// The request bodies of the item command's writes to existing items (their
// records and writers live with the writes, kivo/item/delete.h and
// update.h), and the record printed after an alias is created.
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
#include "kivo/api/item.h"
#include "kivo/item/delete.h"
#include "kivo/item/update.h"
#include "tavik/client/request.h"

namespace kivo::cli {

using api::DeleteItemsRequest;
using api::ItemRevisionRef;
using api::UpdateItemRequest;

struct CreatedAliasOutput {
  std::string id;
  std::string alias;
  static auto json_record() {
    using namespace base::json;
    return record<CreatedAliasOutput>("CreatedAliasOutput", field("id", &CreatedAliasOutput::id),
                                      field("alias", &CreatedAliasOutput::alias));
  }
};

// The indented record, without a final line break.
std::string serialize_alias_content(const CreatedAliasOutput& output);

}  // namespace kivo::cli
