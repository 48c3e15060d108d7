// Sharing a vault, or one item of it, with one person or one group: the
// invite is prepared
// (keys re-encrypted for an existing user, a signature for a new one) and
// posted in one batch, POST /kivo/v1/share/{share}/invite/batch or
// .../invite/new_user/batch. The answer must carry the code 1000. No cache
// changes: the invitee is not a member until the invite is accepted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/result.h"
#include "kivo/api/common.h"
#include "kivo/client_fwd.h"
#include "kivo/invites/groups.h"
#include "kivo/invites/keys.h"

namespace kivo {

// Posts prepared invites (of a vault, a folder or an item). Errors: "Error
// sending existing user invite" over "Error creating invites request",
// "Error sending invite request" (each over the cause), the common check of
// a refused answer, "Error parsing response body: {}" or "Received invalid
// code {}"; for new users the same under "Error sending new user invite",
// with "Error creating new user invites request" and "Error sending new
// user invite request".
boost::asio::awaitable<base::Result<void>> send_share_invites(const KivoClient& client, std::string share_id,
                                                              InviteRequest invites);

// Checks the sharing permission (its refusal unchanged), prepares the
// invite of `email` to the whole vault and sends it. Errors: "Error creating
// invite to vault request" or "Error sending invite request" over the
// cause.
boost::asio::awaitable<base::Result<void>> share_vault(const KivoClient& client, std::string share_id,
                                                       std::string email, api::ShareRole role);

// The same for a group, invited under its address; the group is looked up
// again by its identifier. Errors: the permission refusal and those of
// `get_group_invite_target` and `share_vault`, unchanged.
boost::asio::awaitable<base::Result<void>> share_vault_with_group(const KivoClient& client, std::string share_id,
                                                                  const api::GroupListEntry& group,
                                                                  api::ShareRole role);

// One item of the vault instead of the whole vault: the invite carries the
// item's keys and is sent through the vault's share. Errors as for
// `share_vault`, with "Error sending invite to item request" in place of
// "Error sending invite request".
boost::asio::awaitable<base::Result<void>> share_item(const KivoClient& client, std::string share_id,
                                                      std::string item_id, std::string email, api::ShareRole role);

// The same for a group, as `share_vault_with_group`.
boost::asio::awaitable<base::Result<void>> share_item_with_group(const KivoClient& client, std::string share_id,
                                                                 std::string item_id,
                                                                 const api::GroupListEntry& group,
                                                                 api::ShareRole role);

}  // namespace kivo
