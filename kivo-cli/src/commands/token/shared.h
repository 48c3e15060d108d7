// What the `personal-access-token` and `agent` commands share: the request
// of a new token, the target of an access grant and the expiry member of
// their JSON forms.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "cli/records/token.h"
#include "kivo/client.h"
#include "kivo/personal_access_token/tokens.h"

namespace kivo::cli {

// "Empty personal access token name" when nothing but white space is left
// after trimming; otherwise the record with the name untrimmed and the agent
// flag clear.
base::Result<personal_access_token::CreateTokenRequest> new_create_token_request(std::string name,
                                                                                 std::int64_t expire_time);

// The share and the item of `grant`: exactly one of `--share-id` and
// `--vault-name` (a name looked up: "Error finding vault [{}]: {}"), then
// the item: both options "Cannot specify both --item-id and --item-title",
// an id as given, a title looked up in the share ("Failed to list items",
// "Item not found: {}"), neither the whole vault.
struct GrantTarget {
  std::string share_id;
  std::optional<std::string> item_id;
};
boost::asio::awaitable<base::Result<GrantTarget>> resolve_grant_target(std::shared_ptr<KivoClient> client,
                                                                       AccessGrant grant);

// "expire_time": the Unix seconds, or null.
void write_expire_time(base::json::Writer& w, const std::optional<std::int64_t>& expire_time);

}  // namespace kivo::cli
