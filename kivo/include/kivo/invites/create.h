// Preparing the invitation of one e-mail address to a whole vault through
// one of the inviter's shares. Nothing is sent here: the caller posts the
// body it returns (the existing-user or the new-user batch).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/result.h"
#include "kivo/api/common.h"
#include "kivo/client.h"
#include "kivo/invites/keys.h"

namespace kivo {

// The share, its sharing right, the invitee's keys (none: a new user), the
// inviter's address (the share's), then every share key of the vault. The
// e-mail address is used as given. Errors: "Error getting share" over the
// cause; "Share {} does not have sharing permissions"; "Error getting invite
// user mode" over "Error fetching keys for email" over the cause; "Error
// getting address" over the cause; "Share of type item or folder is not
// allowed to share a vault"; "Error getting opened share keys" over the
// cause; "Error creating existing user invite" or "Error creating new user
// invite" over the invite's error.
boost::asio::awaitable<base::Result<InviteRequest>> create_vault_invite(const KivoClient& client,
                                                                       std::string share_id, std::string email,
                                                                       api::ShareRole role);

}  // namespace kivo
