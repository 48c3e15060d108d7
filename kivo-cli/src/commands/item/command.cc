/*
 * Routes a parsed item command to the flow that carries it out. run_item_command visits the outer
 * variant, and the attachment, alias and member groups go on to a second table of the same shape.
 * One context, made from the session's client, is passed by reference through both levels, and the
 * flow's result comes back unchanged.
 */
#include "commands/item/command.h"

#include <fmt/format.h>

#include <variant>

#include "cli/entries.h"
#include "kivo/client.h"

namespace kivo::cli {

// Reads the account type through the client pointer without a check, so the context must hold a
// client.
bool ItemCommandContext::agent_session() const { return client->account_type == AccountType::AgentSession; }

namespace {

// Each table below visits the command where it stands in the caller's
// frame, whose handlers' coroutines take their arguments from there; the
// flow is made in a statement of its own (g++ 12 destroys the argument
// objects of a call inside a co_await expression twice).
boost::asio::awaitable<base::Result<void>> run_attachment(const ItemCommandContext& ctx, AttachmentCommand command) {
  using C = AttachmentCommand;
  auto flow = std::visit(
      Entries{
          [&](C::Download& a) { return run_item_attachment_download(ctx, std::move(a)); },
          [&](C::Upload& a) { return run_item_attachment_upload(ctx, std::move(a)); },
          [&](C::List& a) { return run_item_attachment_list(ctx, std::move(a)); },
      },
      command.value);
  // An awaitable is move-only and can be awaited once, hence the move.
  co_return co_await std::move(flow);
}

boost::asio::awaitable<base::Result<void>> run_member(const ItemCommandContext& ctx, ItemMemberCommand command) {
  using C = ItemMemberCommand;
  auto flow = std::visit(
      Entries{
          [&](C::List& a) { return run_item_member_list(ctx, std::move(a)); },
          [&](C::Update& a) { return run_item_member_update(ctx, std::move(a)); },
          [&](C::Remove& a) { return run_item_member_remove(ctx, std::move(a)); },
      },
      command.value);
  co_return co_await std::move(flow);
}

// A group with a single subcommand still goes through a table, so another one needs only its own
// entry.
boost::asio::awaitable<base::Result<void>> run_alias(const ItemCommandContext& ctx, AliasCommand command) {
  using C = AliasCommand;
  auto flow = std::visit(
      Entries{
          [&](C::Create& a) { return run_item_alias_create(ctx, std::move(a)); },
      },
      command.value);
  co_return co_await std::move(flow);
}

}  // namespace

boost::asio::awaitable<base::Result<void>> run_item_command(SessionCommandContext context, ItemCommand command) {
  // Takes the client out of the session context, which must not be used for it afterwards. The
  // flows hold references to ctx, so it has to live in this frame until the awaited flow ends.
  const ItemCommandContext ctx{std::move(context.client)};
  using C = ItemCommand;
  // std::visit needs an entry for each alternative and the same return type from all of them, so a
  // new subcommand must be given a line here that returns this awaitable type.
  auto flow = std::visit(
      Entries{
          [&](C::List& a) { return run_item_list(ctx, std::move(a)); },
          [&](C::Create& a) { return run_item_create(ctx, std::move(a)); },
          [&](C::Delete& a) { return run_item_delete(ctx, std::move(a)); },
          [&](C::Share& a) { return run_item_share(ctx, std::move(a)); },
          [&](C::View& a) { return run_item_view(ctx, std::move(a)); },
          [&](C::Move& a) { return run_item_move(ctx, std::move(a)); },
          [&](C::Attachment& a) { return run_attachment(ctx, std::move(a)); },
          [&](C::Alias& a) { return run_alias(ctx, std::move(a)); },
          [&](C::Member& a) { return run_member(ctx, std::move(a)); },
          [&](C::Totp& a) { return run_item_totp(ctx, std::move(a)); },
          [&](C::Trash& a) { return run_item_trash(ctx, std::move(a)); },
          [&](C::Untrash& a) { return run_item_untrash(ctx, std::move(a)); },
          [&](C::Update& a) { return run_item_update(ctx, std::move(a)); },
      },
      command.value);
  co_return co_await std::move(flow);
}

}  // namespace kivo::cli
