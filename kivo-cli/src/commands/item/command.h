// The `item` command: one flow per subcommand, chosen by the runner.
//
// `run_item_command` matches the parsed subcommand and hands its argument
// record, with the context, to the flow below; nothing is read or checked
// before that match, and the flow's result is returned unchanged. Each flow
// writes its own output on standard output and stops at its first failing
// step.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "cli/records/item.h"
#include "commands/common/item_context.h"
#include "commands/common/session_context.h"

namespace kivo::cli {

boost::asio::awaitable<base::Result<void>> run_item_command(SessionCommandContext context, ItemCommand command);

// The flows, one per subcommand (`view` also answers to `get` and `show`).
boost::asio::awaitable<base::Result<void>> run_item_list(const ItemCommandContext& ctx, ItemCommand::List args);
boost::asio::awaitable<base::Result<void>> run_item_create(const ItemCommandContext& ctx, ItemCommand::Create args);
boost::asio::awaitable<base::Result<void>> run_item_delete(const ItemCommandContext& ctx, ItemCommand::Delete args);
boost::asio::awaitable<base::Result<void>> run_item_share(const ItemCommandContext& ctx, ItemCommand::Share args);
boost::asio::awaitable<base::Result<void>> run_item_view(const ItemCommandContext& ctx, ItemCommand::View args);
boost::asio::awaitable<base::Result<void>> run_item_move(const ItemCommandContext& ctx, ItemCommand::Move args);
boost::asio::awaitable<base::Result<void>> run_item_attachment_download(const ItemCommandContext& ctx,
                                                                        AttachmentCommand::Download args);
boost::asio::awaitable<base::Result<void>> run_item_attachment_upload(const ItemCommandContext& ctx,
                                                                      AttachmentCommand::Upload args);
boost::asio::awaitable<base::Result<void>> run_item_attachment_list(const ItemCommandContext& ctx,
                                                                    AttachmentCommand::List args);
boost::asio::awaitable<base::Result<void>> run_item_alias_create(const ItemCommandContext& ctx,
                                                                 AliasCommand::Create args);
boost::asio::awaitable<base::Result<void>> run_item_member_list(const ItemCommandContext& ctx,
                                                                ItemMemberCommand::List args);
boost::asio::awaitable<base::Result<void>> run_item_member_update(const ItemCommandContext& ctx,
                                                                  ItemMemberCommand::Update args);
boost::asio::awaitable<base::Result<void>> run_item_member_remove(const ItemCommandContext& ctx,
                                                                  ItemMemberCommand::Remove args);
boost::asio::awaitable<base::Result<void>> run_item_totp(const ItemCommandContext& ctx, ItemCommand::Totp args);
boost::asio::awaitable<base::Result<void>> run_item_trash(const ItemCommandContext& ctx, ItemCommand::Trash args);
boost::asio::awaitable<base::Result<void>> run_item_untrash(const ItemCommandContext& ctx, ItemCommand::Untrash args);
boost::asio::awaitable<base::Result<void>> run_item_update(const ItemCommandContext& ctx, ItemCommand::Update args);

}  // namespace kivo::cli
