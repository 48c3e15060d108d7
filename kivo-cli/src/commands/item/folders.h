// The folders of a vault as the item commands read them, from the folder
// operations of the core library (kivo/folders/content.h): the listing is
// `list_folders` (folders that do not open are left out, parents first) and
// one name is `open_folder`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "commands/common/item_context.h"
#include "commands/common/item_json.h"

namespace kivo::cli {

// The vault's folders (ID, name, parent), parents before their children.
boost::asio::awaitable<base::Result<std::vector<ListedFolder>>> list_vault_folders(const ItemCommandContext& ctx,
                                                                                   std::string share_id);

// The name of one folder of the vault.
boost::asio::awaitable<base::Result<std::string>> open_folder_name(const ItemCommandContext& ctx,
                                                                   std::string share_id, std::string folder_id);

}  // namespace kivo::cli
