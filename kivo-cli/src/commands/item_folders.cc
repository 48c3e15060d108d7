/*
 * Answers both folder queries without reading their arguments: the listing succeeds with an empty
 * vector, so callers see a vault without folders, while opening a name is an error.
 */
#include "commands/item_folders.h"

namespace kivo::cli {

boost::asio::awaitable<base::Result<std::vector<ListedFolder>>> list_vault_folders(const ItemCommandContext&,
                                                                                   std::string) {
  co_return std::vector<ListedFolder>{};
}

boost::asio::awaitable<base::Result<std::string>> open_folder_name(const ItemCommandContext&, std::string,
                                                                   std::string) {
  co_return base::fail("Folders are not readable in this build");
}

}  // namespace kivo::cli
