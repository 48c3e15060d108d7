// `vault member list|update|remove`: the members of a vault, a member's new
// role, a member taken out. A member is named by the member's own share
// identifier.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "cli/records/vault.h"
#include "kivo/api/share.h"
#include "kivo/client_fwd.h"
#include "kivo/shares/open_key.h"

namespace kivo::cli {

// "- <email>: <role>\n" per member, or the pretty JSON array and a line feed.
std::string format_vault_members(const std::vector<api::ShareMember>& members, bool json);

boost::asio::awaitable<base::Result<void>> run_vault_member_command(const KivoClient& client,
                                                                    VaultMemberCommand command);

}  // namespace kivo::cli
