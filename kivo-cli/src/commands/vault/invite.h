// The `invite` command: the invites waiting for the user, and answering one.
//
//   invite list [--output human|json]   one line per invite, or {"invites": [...]}
//   invite accept INVITE_ID             nothing printed on success
//   invite reject INVITE_ID             the id is sent as given, without a lookup
//   invite group list|accept            the same for invites to the user's groups
//                                       (hidden from help unless experimental
//                                       features are on; runs either way)
//
// The output form comes from `--output` alone; the default-format setting is
// not read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "cli/records/invite.h"
#include "commands/common/session_context.h"
#include "kivo/client_fwd.h"
#include "kivo/invites/list.h"

namespace kivo::cli {

// "- [<id>]: Type=Item | From <inviter>\n" without a vault preview,
// "- [<id>]: Type=Vault | Vault=<name> | From <inviter>\n" with one.
std::string format_invite_line(const PendingInviteEntry& entry);

// {"invites": [{"token", "invite_type", "inviter", "name"}]} pretty-printed
// with a final line break; "name" only with a preview. The group form
// leaves "token" out.
std::string format_invite_list_json(const std::vector<PendingInviteEntry>& entries);
std::string format_group_invite_list_json(const std::vector<PendingGroupInviteEntry>& entries);

// Errors: "Error listing invites", "Error accepting invite", "Error
// rejecting invite", "Error fetching group invites", "Error accepting group
// invite", each over the library's error.
boost::asio::awaitable<base::Result<void>> run_invite_command(SessionCommandContext context, InviteCommand command);

}  // namespace kivo::cli
