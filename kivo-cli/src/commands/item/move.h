// `item move`: the options check, which turns the eight options into one
// source, one item and one destination, or into the first error the user
// has to correct. It reads no setting and calls no service; the caller
// fills `--from-share-id` with the default vault beforehand.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "commands/common/item_target.h"

namespace kivo::cli {

struct MoveDestination {
  enum class Kind : std::uint8_t { Vault, Folder, VaultRoot };
  Kind kind = Kind::Vault;
  // Always set for Vault; for Folder and VaultRoot the vault the user named,
  // which must be the item's own.
  std::optional<VaultSelector> vault;
  std::string folder_id;  // Folder only
  bool operator==(const MoveDestination&) const = default;
};

struct MoveArguments {
  VaultSelector source;
  ItemSelector item;
  MoveDestination destination;
  bool operator==(const MoveArguments&) const = default;
};

// Source first ("Please provide either --from-share-id or
// --from-vault-name[, not both]"), then the item, then the destination: a
// folder with the root is refused before anything else there ("Please
// provide either --to-folder-id or --to-share-root, not both"); the two
// vault options, when any is given, must be exactly one ("Please provide
// either --to-share-id or --to-vault-name, not both"); nothing at all is
// "Please provide a destination: --to-share-id, --to-vault-name,
// --to-folder-id or --to-share-root".
base::Result<MoveArguments> resolve_move_arguments(std::optional<std::string> from_share_id,
                                                   std::optional<std::string> from_vault_name,
                                                   std::optional<std::string> item_id,
                                                   std::optional<std::string> item_title,
                                                   std::optional<std::string> to_share_id,
                                                   std::optional<std::string> to_vault_name,
                                                   std::optional<std::string> to_folder_id, bool to_share_root);

}  // namespace kivo::cli
