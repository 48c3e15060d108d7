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

boost::asio::awaitable<base::Result<void>> run_item_share(const ItemCommandContext&, ItemCommand::Share) {
  co_return co_await not_built("share");
}
boost::asio::awaitable<base::Result<void>> run_item_attachment_upload(const ItemCommandContext&,
                                                                      AttachmentCommand::Upload) {
  co_return co_await not_built("attachment upload");
}
boost::asio::awaitable<base::Result<void>> run_item_alias_create(const ItemCommandContext&, AliasCommand::Create) {
  co_return co_await not_built("alias create");
}
boost::asio::awaitable<base::Result<void>> run_item_member_list(const ItemCommandContext&, ItemMemberCommand::List) {
  co_return co_await not_built("member list");
}
boost::asio::awaitable<base::Result<void>> run_item_member_update(const ItemCommandContext&,
                                                                  ItemMemberCommand::Update) {
  co_return co_await not_built("member update");
}
boost::asio::awaitable<base::Result<void>> run_item_member_remove(const ItemCommandContext&,
                                                                  ItemMemberCommand::Remove) {
  co_return co_await not_built("member remove");
}

}  // namespace kivo::cli
