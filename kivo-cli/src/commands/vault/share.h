// The `share list` command: the user's shares, each with its identifier,
// kind, the user's role and a readable name (the vault's name, the item's
// title or the folder's name), in human or JSON form on standard output.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "cli/records/share.h"
#include "commands/common/session_context.h"
#include "kivo/api/common.h"
#include "kivo/client_fwd.h"
#include "kivo/shares/open_key.h"
#include "kivo/shares/share.h"

namespace kivo::cli {

struct ShareListEntry {
  std::string id;
  std::string name;
  api::ShareRole share_role;
  api::TargetType share_type = api::TargetType::Vault;
  bool operator==(const ShareListEntry&) const = default;
};

// Finds the readable name of an item or a folder share.
using ShareNameSource =
    std::function<boost::asio::awaitable<base::Result<std::string>>(const KivoClient&, const Share&)>;

// At most this many shares are being named at once.
inline constexpr std::size_t kShareNamesInFlight = 20;

// What the listing needs besides the shares and vaults: the item title
// (item reading, by default) and the folder name (folder opening, by
// default).
struct ShareListServices {
  ShareNameSource item_title;
  ShareNameSource folder_name;
};

// The lines "- [<id>] Type=<kind> | Role=<role> | <name>\n", or the JSON
// document {"shares": [...]} in the indented form with a final line break.
base::Result<std::string> format_share_list(const std::vector<ShareListEntry>& entries, bool json);

// `share list`. The names are found side by side, at most
// `kShareNamesInFlight` at once; the output keeps the list's order and is
// written once every name is known, and the share keys opened meanwhile
// are written to the local database in one transaction. Errors: "Error
// parsing arguments" over "You cannot pass only_vaults and only_items
// together"; "Error listing shares" over the cause; "Error preparing shares
// for listing" over "Error opening item" or "Error opening folder" and
// their causes, for the first such share in list order. A vault whose
// content does not open is listed with the name "ERROR" after an error log
// line (those lines in list order).
boost::asio::awaitable<base::Result<void>> run_share_list(const KivoClient& client, ShareCommand::List list,
                                                          ShareListServices services = {});

// The whole `share` command, as the routing table runs it.
boost::asio::awaitable<base::Result<void>> run_share_command(SessionCommandContext context, ShareCommand command);

}  // namespace kivo::cli
