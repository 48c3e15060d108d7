// The members of a share (a vault's or one item's): listed page by page
// (GET /kivo/v1/share/{share}/user, or .../user/item/{item} for the people
// and groups that one item of the vault is shared with, continued with
// `Since`), given a new
// role (PUT /kivo/v1/share/{share}/user/{member}, body {"ShareRoleID": ..,
// "ExpireTime": null}) and removed (DELETE on the same path). A member is
// named by the member's own share identifier. Only a share whose role has
// the Admin bit manages members; each change drops the cached share and
// vault lists once the service answered with the code 1000.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "kivo/api/share.h"
#include "kivo/client_fwd.h"

namespace kivo {

// A page with this many members or more may have a next one.
inline constexpr std::size_t kMemberPageSize = 100;

// Every member in the service's order. Errors: "Error fetching share
// members" over the send failure (itself under "Error fetching share
// members"), the common check of a refused answer, or "Error parsing
// response body: {}"; "Error converting ShareMemberResponse to ShareMember"
// over the first record that does not convert.
// The members as one pretty JSON array (two-space indentation, "[]" when
// empty) of {"member_share_id", "email", "name", "is_group_share", "role",
// "target_type"}, without a final line feed.
std::string share_members_json(std::span<const api::ShareMember> members);

boost::asio::awaitable<base::Result<std::vector<api::ShareMember>>> list_share_members(const KivoClient& client,
                                                                                      std::string share_id);

// The members of one item shared out of the vault of `share_id`, as above
// with "Error fetching item members" in place of "Error fetching share
// members". A member is changed and removed through the vault's share, as
// any other member.
boost::asio::awaitable<base::Result<std::vector<api::ShareMember>>> list_item_members(const KivoClient& client,
                                                                                     std::string share_id,
                                                                                     std::string item_id);

// Errors: "Error getting share" over the cause; "Share {} does not have the
// necessary permissions"; "Failed to create update member request" or
// "Failed to send update member request" over the cause; the common check
// of a refused answer; "Error parsing response body: {}"; "Invalid result
// code: {}".
boost::asio::awaitable<base::Result<void>> update_share_member_role(const KivoClient& client, std::string share_id,
                                                                    std::string member_share_id,
                                                                    api::ShareRole role);

// As the role change; the send failure reads "Failed to send remove member
// request".
boost::asio::awaitable<base::Result<void>> remove_share_member(const KivoClient& client, std::string share_id,
                                                               std::string member_share_id);

}  // namespace kivo
