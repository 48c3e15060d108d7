// The `folder` command: list, create, update, delete and move the folders of
// one vault.
//
// The vault is exactly one of `--share-id` (used as given) and
// `--vault-name` (looked up among the user's vaults); the stored default
// vault and output format play no part. `list` prints one line per folder,
// "- {name}: {id}" with " (parent: {parent id})" for a nested folder, in the
// listing's order (parents first), or the folders as an indented JSON array;
// `--parent-id` keeps only that folder's direct children. `create` prints
// the new folder's ID; the others print one confirmation line. Nothing is
// asked before a delete.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <span>
#include <string>

#include "base/result.h"
#include "cli/records/folder.h"
#include "commands/common/item_context.h"
#include "commands/common/session_context.h"
#include "kivo/folders/content.h"

namespace kivo::cli {

boost::asio::awaitable<base::Result<void>> run_folder_command(SessionCommandContext context, FolderCommand command);

// The human lines of `folder list`.
std::string format_folder_lines(std::span<const OpenedFolder> folders);

// `folder list --output json`: [{"id", "share_id", "parent_folder_id" (null
// at the top), "content": {"name"}}] in the indented form, "[]" when empty,
// without a final line break.
std::string write_folders_json(std::span<const OpenedFolder> folders);

}  // namespace kivo::cli
