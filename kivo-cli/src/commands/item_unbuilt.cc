// The `item` flows that this build does not have yet. Each fails at once,
// before any storage or service access, naming the subcommand; building a
// flow moves its definition out of this file into the flow's own source.
#include "commands/item.h"

namespace kivo::cli {

namespace {

boost::asio::awaitable<base::Result<void>> not_built(std::string_view name) {
  co_return std::unexpected(item_subcommand_not_built(name));
}

}  // namespace

boost::asio::awaitable<base::Result<void>> run_item_delete(const ItemCommandContext&, ItemCommand::Delete) {
  co_return co_await not_built("delete");
}
boost::asio::awaitable<base::Result<void>> run_item_move(const ItemCommandContext&, ItemCommand::Move) {
  co_return co_await not_built("move");
}
boost::asio::awaitable<base::Result<void>> run_item_trash(const ItemCommandContext&, ItemCommand::Trash) {
  co_return co_await not_built("trash");
}
boost::asio::awaitable<base::Result<void>> run_item_untrash(const ItemCommandContext&, ItemCommand::Untrash) {
  co_return co_await not_built("untrash");
}
boost::asio::awaitable<base::Result<void>> run_item_update(const ItemCommandContext&, ItemCommand::Update) {
  co_return co_await not_built("update");
}

}  // namespace kivo::cli
