// The folders of a vault as the item commands read them: the one place
// that the folder work replaces once folders can be listed and opened.
//
// Folders are not readable in this build. The listing answers with no
// folder at all, and opening one fails with "Folders are not readable in
// this build", so `item list` prints an item inside a folder without its
// folder name, as it does for any folder that cannot be opened.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "commands/item_context.h"
#include "commands/item_json.h"

namespace kivo::cli {

// The vault's folders (ID, name, parent), in the service's order.
boost::asio::awaitable<base::Result<std::vector<ListedFolder>>> list_vault_folders(const ItemCommandContext& ctx,
                                                                                   std::string share_id);

// The name of one folder of the vault.
boost::asio::awaitable<base::Result<std::string>> open_folder_name(const ItemCommandContext& ctx,
                                                                   std::string share_id, std::string folder_id);

}  // namespace kivo::cli
