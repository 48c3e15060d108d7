// Alias options of a share and the custom-alias creation body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "kivo/api/item.h"

namespace kivo::api {

struct AliasSuffix {
  std::string suffix;
  std::string signed_suffix;  // opaque; sent back unchanged
  static auto json_record() {
    using namespace base::json;
    return record<AliasSuffix>("AliasSuffix", field("Suffix", &AliasSuffix::suffix),
                               field("SignedSuffix", &AliasSuffix::signed_suffix));
  }
};

struct AliasMailbox {
  std::int64_t id = 0;
  static auto json_record() {
    using namespace base::json;
    return record<AliasMailbox>("AliasMailbox", field("ID", &AliasMailbox::id));
  }
};

struct AliasOptionsResponse {
  std::vector<AliasSuffix> suffixes;
  std::vector<AliasMailbox> mailboxes;
  bool can_create_alias = false;
  static auto json_record() {
    using namespace base::json;
    return record<AliasOptionsResponse>("AliasOptionsResponse", field("Suffixes", &AliasOptionsResponse::suffixes),
                                        field("Mailboxes", &AliasOptionsResponse::mailboxes),
                                        field("CanCreateAlias", &AliasOptionsResponse::can_create_alias));
  }
};

// GET /kivo/v1/share/{share}/alias/options
struct GetAliasOptionsResponse {
  AliasOptionsResponse options;
  static auto json_record() {
    using namespace base::json;
    return record<GetAliasOptionsResponse>("GetAliasOptionsResponse",
                                           field("Options", &GetAliasOptionsResponse::options));
  }
};

// POST /kivo/v1/share/{share}/alias/custom; the answer is a `CreateItemResponse`.
struct CreateCustomAliasRequest {
  std::string prefix;
  std::string signed_suffix;
  std::vector<std::int64_t> mailbox_ids;
  std::optional<std::string> alias_name;  // the alias creation sends null
  CreateItemRequest item;
  static auto json_record() {
    using namespace base::json;
    using R = CreateCustomAliasRequest;
    return record<R>("CreateCustomAliasRequest", field("Prefix", &R::prefix),
                     field("SignedSuffix", &R::signed_suffix), field("MailboxIDs", &R::mailbox_ids),
                     field("AliasName", &R::alias_name), field("Item", &R::item));
  }
};

}  // namespace kivo::api
