#include "commands/item/folders.h"

#include "kivo/folders/content.h"

namespace kivo::cli {

boost::asio::awaitable<base::Result<std::vector<ListedFolder>>> list_vault_folders(const ItemCommandContext& ctx,
                                                                                   std::string share_id) {
  auto opened = co_await list_folders(ctx.kivo(), std::move(share_id));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::vector<ListedFolder> out;
  out.reserve(opened->size());
  for (OpenedFolder& f : *opened) {
    out.push_back(ListedFolder{std::move(f.id), std::move(f.content.name), std::move(f.parent_folder_id)});
  }
  co_return out;
}

boost::asio::awaitable<base::Result<std::string>> open_folder_name(const ItemCommandContext& ctx,
                                                                   std::string share_id, std::string folder_id) {
  auto data = co_await open_folder(ctx.kivo(), std::move(share_id), std::move(folder_id));
  if (!data) co_return std::unexpected(std::move(data.error()));
  co_return std::move(data->name);
}

}  // namespace kivo::cli
