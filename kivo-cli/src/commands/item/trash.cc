// `item trash` and `item untrash`: one item into the trash of its vault, or
// back out of it.
#include "kivo/item/trash.h"

#include <unistd.h>

#include "base/output.h"
#include "base/process.h"
#include "commands/common/agent_reason.h"
#include "commands/common/item_target.h"
#include "commands/common/user_settings.h"
#include "commands/item/command.h"
#include "kivo/client.h"

namespace kivo::cli {

namespace {

// What tells the two commands apart. The views point at string literals, so they stay valid across
// every suspension of the coroutine that reads them.
struct Direction {
  // Picks the core call; `action` must name the same direction, as it is what gets recorded.
  bool untrash = false;
  PatMonitorAction action = PatMonitorAction::ItemTrash;
  std::string_view context;
  std::string_view success;
};

constexpr Direction kTrash{false, PatMonitorAction::ItemTrash, "Error trashing item",
                           "Item successfully moved to trash\n"};
constexpr Direction kUntrash{true, PatMonitorAction::ItemUntrash, "Error untrashing item",
                             "Item successfully restored from trash\n"};

// The shared body of both commands. `direction` is held by reference while the coroutine is
// suspended, so it must outlive the call; the two constants above do.
boost::asio::awaitable<base::Result<void>> run_trash_state(const ItemCommandContext& ctx, const Direction& direction,
                                                           std::optional<std::string> share_id,
                                                           std::optional<std::string> vault_name,
                                                           std::optional<std::string> item_id,
                                                           std::optional<std::string> item_title) {
  // Works on the two vault arguments in place, so it must run before they are moved into the
  // target.
  auto filled = co_await fill_default_vault(ctx.client->features, share_id, vault_name, kNoDefaultVaultMessage);
  if (!filled) co_return std::unexpected(std::move(filled.error()));
  auto target = item_target_from_args(std::move(share_id), std::move(vault_name), std::move(item_id),
                                      std::move(item_title));
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Asked before the vault and item are looked up, so a refusal leaves the item where it is.
  if (auto reason = check_agent_reason(ctx.kivo()); !reason) co_return std::unexpected(std::move(reason.error()));
  auto share = co_await share_id_from_vault_name(ctx, std::move(target->vault));
  if (!share) co_return std::unexpected(std::move(share.error()));
  auto item = co_await resolve_item_id(ctx, *share, std::move(target->item));
  if (!item) co_return std::unexpected(std::move(item.error()));

  // Only the chosen function is called. Both results need one common type for the conditional to
  // compile.
  auto change = direction.untrash ? untrash_item(ctx.kivo(), *share, *item) : trash_item(ctx.kivo(), *share, *item);
  auto changed = co_await std::move(change);
  // The view is copied into a string for the error, giving for example "Error trashing item" over
  // the cause.
  if (!changed) co_return base::fail(std::move(changed.error()).context(std::string(direction.context)));
  // Recorded only after the change went through. If recording fails, the command ends with that
  // error and no success line, though the item has already moved.
  auto report = record_agent_item_action(ctx.kivo(), direction.action, *share, *item);
  auto reported = co_await std::move(report);
  if (!reported) co_return std::unexpected(std::move(reported.error()));
  co_return base::write_stdout(direction.success);
}

}  // namespace

// Binds the constant for this direction; the selectors pass through unchanged.
boost::asio::awaitable<base::Result<void>> run_item_trash(const ItemCommandContext& ctx, ItemCommand::Trash args) {
  co_return co_await run_trash_state(ctx, kTrash, std::move(args.share_id), std::move(args.vault_name),
                                     std::move(args.item_id), std::move(args.item_title));
}

boost::asio::awaitable<base::Result<void>> run_item_untrash(const ItemCommandContext& ctx,
                                                            ItemCommand::Untrash args) {
  co_return co_await run_trash_state(ctx, kUntrash, std::move(args.share_id), std::move(args.vault_name),
                                     std::move(args.item_id), std::move(args.item_title));
}

}  // namespace kivo::cli
