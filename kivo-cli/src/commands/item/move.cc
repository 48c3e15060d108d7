/*
 * Carries out an item move in two stages: the options are first reduced to one source, one item
 * and one destination, then names are resolved to ids and the move is made. A destination that is
 * only a vault goes through move_to_share, while a folder or the vault's root goes through
 * move_within_vault, which stays inside the source vault. Both report the change as agent actions
 * after the move succeeds, and print an item id on standard output last. The first error ends the
 * command, so a wrong option is found before the source vault or the item is looked up.
 */
#include "commands/item/move.h"

#include <unistd.h>

#include "base/output.h"
#include "base/process.h"
#include "base/shown.h"
#include "commands/common/agent_reason.h"
#include "commands/common/item_support.h"
#include "commands/common/user_settings.h"
#include "commands/item/command.h"
#include "kivo/client.h"
#include "kivo/item/move.h"

namespace kivo::cli {

namespace {

// Handed to fill_default_vault for the case where the user names no source; it mentions the
// default vault setting, which the message for the same options in resolve_move_arguments does
// not.
constexpr std::string_view kNoSourceMessage =
    "Please provide either --from-share-id, --from-vault-name, or set a default vault with 'kivo-cli settings set "
    "default-vault'";

// Moves the item to another share. The move is reported as two actions, a soft delete of the old
// id in the source and a creation of the new id in the target, because move_item returns an id of
// its own for the moved item.
boost::asio::awaitable<base::Result<void>> move_to_share(const ItemCommandContext& ctx, const std::string& source,
                                                         const std::string& item_id, VaultSelector destination) {
  auto resolve = share_id_from_vault_name(ctx, std::move(destination));
  auto target = co_await std::move(resolve);
  // An unresolved destination ends the command here, before anything has been changed.
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto move = move_item(ctx.kivo(), source, item_id, *target);
  auto moved = co_await std::move(move);
  if (!moved) co_return base::fail(std::move(moved.error()).context("Error moving item"));
  // The item has moved; a failed report fails the command all the same.
  auto gone = record_agent_item_action(ctx.kivo(), PatMonitorAction::ItemSoftDelete, source, item_id);
  if (auto reported = co_await std::move(gone); !reported) co_return std::unexpected(std::move(reported.error()));
  // The creation belongs to the target share and the returned id; the source share and old id were
  // used for the deletion above.
  auto created = record_agent_item_action(ctx.kivo(), PatMonitorAction::ItemCreate, *target, *moved);
  if (auto reported = co_await std::move(created); !reported) co_return std::unexpected(std::move(reported.error()));
  // Prints the id returned by the move, since that is the one to use in the target share.
  co_return base::write_stdout(base::format_shown("{}\n", *moved));
}

// Moves the item to a folder or to the root of its own vault. The share stays the same, so one
// update action under the source share and the given item id is enough.
boost::asio::awaitable<base::Result<void>> move_within_vault(const ItemCommandContext& ctx, const std::string& source,
                                                             const std::string& item_id, MoveDestination destination) {
  // A vault named next to a folder or the root is no destination in itself, only a claim about
  // where the item lives. It is resolved to a share id first so that it can be compared with the
  // source, and a mismatch stops the move.
  if (destination.vault) {
    auto resolve = share_id_from_vault_name(ctx, std::move(*destination.vault));
    auto named = co_await std::move(resolve);
    if (!named) co_return std::unexpected(std::move(named.error()));
    if (auto same = ensure_same_vault(source, *named); !same) co_return std::unexpected(std::move(same.error()));
  }
  // Stays empty for VaultRoot: a missing folder id is how the root is passed to
  // move_item_to_folder.
  std::optional<std::string> folder_id;
  if (destination.kind == MoveDestination::Kind::Folder) folder_id = std::move(destination.folder_id);
  auto move = move_item_to_folder(ctx.kivo(), source, item_id, std::move(folder_id));
  auto moved = co_await std::move(move);
  if (!moved) co_return base::fail(std::move(moved.error()).context("Error moving item"));
  auto report = record_agent_item_action(ctx.kivo(), PatMonitorAction::ItemUpdate, source, item_id);
  if (auto reported = co_await std::move(report); !reported) co_return std::unexpected(std::move(reported.error()));
  co_return base::write_stdout(base::format_shown("{}\n", item_id));
}

}  // namespace

// Takes the options by value so that their strings can be moved into the result. The checks run in
// a fixed order, which decides the error shown when several options are wrong.
base::Result<MoveArguments> resolve_move_arguments(std::optional<std::string> from_share_id,
                                                   std::optional<std::string> from_vault_name,
                                                   std::optional<std::string> item_id,
                                                   std::optional<std::string> item_title,
                                                   std::optional<std::string> to_share_id,
                                                   std::optional<std::string> to_vault_name,
                                                   std::optional<std::string> to_folder_id, bool to_share_root) {
  auto source = require_exactly_one_option(std::move(from_share_id), std::move(from_vault_name), "--from-share-id",
                                           "--from-vault-name");
  if (!source) return std::unexpected(std::move(source.error()));
  auto item = item_selector_from_args(std::move(item_id), std::move(item_title));
  if (!item) return std::unexpected(std::move(item.error()));

  if (to_folder_id && to_share_root) {
    return base::fail("Please provide either --to-folder-id or --to-share-root, not both");
  }
  std::optional<VaultSelector> vault;
  // Skipped when neither vault option is given, because a folder or the root may stand alone.
  if (to_share_id || to_vault_name) {
    auto chosen = require_exactly_one_option(std::move(to_share_id), std::move(to_vault_name), "--to-share-id",
                                             "--to-vault-name");
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    vault = vault_selector_from(std::move(*chosen));
  }
  MoveDestination destination;
  // Folder and root are tested before the vault, so a vault given with them is kept as a
  // condition. For example, a vault name with folder id f1 gives Folder with both set, while the
  // vault name alone gives Vault.
  if (to_folder_id) {
    destination = {MoveDestination::Kind::Folder, std::move(vault), std::move(*to_folder_id)};
  } else if (to_share_root) {
    destination = {MoveDestination::Kind::VaultRoot, std::move(vault), {}};
  } else if (vault) {
    destination = {MoveDestination::Kind::Vault, std::move(vault), {}};
  } else {
    return base::fail("Please provide a destination: --to-share-id, --to-vault-name, --to-folder-id or --to-share-root");
  }
  return MoveArguments{vault_selector_from(std::move(*source)), std::move(*item), std::move(destination)};
}

boost::asio::awaitable<base::Result<void>> run_item_move(const ItemCommandContext& ctx, ItemCommand::Move args) {
  // Has to run before the options check, which demands exactly one source option and reads no
  // setting.
  auto filled =
      co_await fill_default_vault(ctx.client->features, args.from_share_id, args.from_vault_name, kNoSourceMessage);
  if (!filled) co_return std::unexpected(std::move(filled.error()));
  auto checked = resolve_move_arguments(std::move(args.from_share_id), std::move(args.from_vault_name),
                                        std::move(args.item_id), std::move(args.item_title),
                                        std::move(args.to_share_id), std::move(args.to_vault_name),
                                        std::move(args.to_folder_id), args.to_share_root);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  if (auto reason = check_agent_reason(ctx.kivo()); !reason) co_return std::unexpected(std::move(reason.error()));
  // The source comes before the item, because resolve_item_id searches within the resolved share.
  // Both results stay in this coroutine's frame, which the helpers below rely on: they take them
  // by reference and are awaited here to their end.
  auto source = co_await share_id_from_vault_name(ctx, std::move(checked->source));
  if (!source) co_return std::unexpected(std::move(source.error()));
  auto item = co_await resolve_item_id(ctx, *source, std::move(checked->item));
  if (!item) co_return std::unexpected(std::move(item.error()));
  if (checked->destination.kind == MoveDestination::Kind::Vault) {
    // Dereferencing the vault is valid because resolve_move_arguments sets it whenever the kind is
    // Vault.
    co_return co_await move_to_share(ctx, *source, *item, std::move(*checked->destination.vault));
  }
  co_return co_await move_within_vault(ctx, *source, *item, std::move(checked->destination));
}

}  // namespace kivo::cli
