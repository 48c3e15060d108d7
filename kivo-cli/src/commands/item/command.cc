#include "commands/item/command.h"

#include <fmt/format.h>

#include <variant>

#include "kivo/client.h"

namespace kivo::cli {

bool ItemCommandContext::agent_session() const { return client->account_type == AccountType::AgentSession; }

namespace {

boost::asio::awaitable<base::Result<void>> run_attachment(const ItemCommandContext& ctx, AttachmentCommand command) {
  if (auto* download = std::get_if<AttachmentCommand::Download>(&command.value)) {
    co_return co_await run_item_attachment_download(ctx, std::move(*download));
  }
  if (auto* upload = std::get_if<AttachmentCommand::Upload>(&command.value)) {
    co_return co_await run_item_attachment_upload(ctx, std::move(*upload));
  }
  co_return co_await run_item_attachment_list(ctx, std::get<AttachmentCommand::List>(std::move(command.value)));
}

boost::asio::awaitable<base::Result<void>> run_member(const ItemCommandContext& ctx, ItemMemberCommand command) {
  if (auto* list = std::get_if<ItemMemberCommand::List>(&command.value)) {
    co_return co_await run_item_member_list(ctx, std::move(*list));
  }
  if (auto* update = std::get_if<ItemMemberCommand::Update>(&command.value)) {
    co_return co_await run_item_member_update(ctx, std::move(*update));
  }
  co_return co_await run_item_member_remove(ctx, std::get<ItemMemberCommand::Remove>(std::move(command.value)));
}

}  // namespace

boost::asio::awaitable<base::Result<void>> run_item_command(SessionCommandContext context, ItemCommand command) {
  const ItemCommandContext ctx{std::move(context.client)};
  using C = ItemCommand;
  auto& v = command.value;
  if (auto* a = std::get_if<C::List>(&v)) co_return co_await run_item_list(ctx, std::move(*a));
  if (auto* a = std::get_if<C::Create>(&v)) co_return co_await run_item_create(ctx, std::move(*a));
  if (auto* a = std::get_if<C::Delete>(&v)) co_return co_await run_item_delete(ctx, std::move(*a));
  if (auto* a = std::get_if<C::Share>(&v)) co_return co_await run_item_share(ctx, std::move(*a));
  if (auto* a = std::get_if<C::View>(&v)) co_return co_await run_item_view(ctx, std::move(*a));
  if (auto* a = std::get_if<C::Move>(&v)) co_return co_await run_item_move(ctx, std::move(*a));
  if (auto* a = std::get_if<C::Attachment>(&v)) co_return co_await run_attachment(ctx, std::move(*a));
  if (auto* a = std::get_if<C::Alias>(&v)) {
    co_return co_await run_item_alias_create(ctx, std::get<AliasCommand::Create>(std::move(a->value)));
  }
  if (auto* a = std::get_if<C::Member>(&v)) co_return co_await run_member(ctx, std::move(*a));
  if (auto* a = std::get_if<C::Totp>(&v)) co_return co_await run_item_totp(ctx, std::move(*a));
  if (auto* a = std::get_if<C::Trash>(&v)) co_return co_await run_item_trash(ctx, std::move(*a));
  if (auto* a = std::get_if<C::Untrash>(&v)) co_return co_await run_item_untrash(ctx, std::move(*a));
  co_return co_await run_item_update(ctx, std::get<C::Update>(std::move(v)));
}

}  // namespace kivo::cli
