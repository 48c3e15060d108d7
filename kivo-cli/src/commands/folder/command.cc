/*
 * Carries out the folder subcommands against one vault. run_folder_command picks the handler for
 * the parsed subcommand; the handler turns the vault options into a share ID through target_share,
 * makes one call of the folder library with it and prints the result. Errors from finding the
 * vault are returned as they are, while a failed folder call gets a context line naming the
 * operation. The two formatters touch neither the network nor standard output, so the list handler
 * does the writing.
 */
#include "commands/folder/command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <variant>
#include <vector>

#include "base/json.h"
#include "base/output.h"
#include "base/process.h"
#include "base/shown.h"
#include "base/try_void.h"
#include "cli/entries.h"
#include "commands/common/item_target.h"
#include "kivo/folders/writes.h"

namespace kivo::cli {

namespace {

// The share ID of the vault named by the pair of options.
boost::asio::awaitable<base::Result<std::string>> target_share(const ItemCommandContext& ctx,
                                                               std::optional<std::string> share_id,
                                                               std::optional<std::string> vault_name) {
  // The pair of options is checked here, before any lookup, so a bad combination fails without
  // reaching share_id_from_vault_name.
  auto selector = vault_selector_from_options(std::move(share_id), std::move(vault_name));
  if (!selector) co_return std::unexpected(std::move(selector.error()));
  co_return co_await share_id_from_vault_name(ctx, std::move(*selector));
}

boost::asio::awaitable<base::Result<void>> run_list(const ItemCommandContext& ctx, FolderCommand::List args) {
  auto share_id = co_await target_share(ctx, std::move(args.share_id), std::move(args.vault_name));
  if (!share_id) co_return std::unexpected(std::move(share_id.error()));
  auto listed = co_await list_folders(ctx.kivo(), *share_id);
  if (!listed) co_return base::fail(std::move(listed.error()).context("Error listing folders"));
  std::vector<OpenedFolder> folders = std::move(*listed);
  // Both sides of the comparison are optionals, so a top-level folder, which has no parent,
  // differs from any given ID and is dropped. With F1 at the top, F2 in F1 and F3 in F2, the
  // parent ID F1 keeps only F2. An ID that matches nothing gives an empty list, not an error.
  if (args.parent_id) {
    std::erase_if(folders, [&](const OpenedFolder& f) { return f.parent_folder_id != args.parent_id; });
  }
  if (args.output == OutputFormat::Json) {
    // The JSON text has no final line break, so one is added; the human lines each bring their
    // own. An empty list therefore prints "[]" and a line break here, but no line at all in the
    // other form.
    KIVO_CO_TRY_VOID(base::write_stdout(write_folders_json(folders) + "\n"));
  } else {
    KIVO_CO_TRY_VOID(base::write_stdout(format_folder_lines(folders)));
  }
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<void>> run_create(const ItemCommandContext& ctx, FolderCommand::Create args) {
  auto share_id = co_await target_share(ctx, std::move(args.share_id), std::move(args.vault_name));
  if (!share_id) co_return std::unexpected(std::move(share_id.error()));
  auto created = co_await create_folder(ctx.kivo(), *share_id, std::move(args.name), std::move(args.parent_id));
  if (!created) co_return base::fail(std::move(created.error()).context("Error creating folder"));
  // The folder exists by the time its ID is printed, so an error from this write does not mean
  // that nothing was created.
  co_return base::write_stdout(base::format_shown("{}\n", *created));
}

boost::asio::awaitable<base::Result<void>> run_update(const ItemCommandContext& ctx, FolderCommand::Update args) {
  auto share_id = co_await target_share(ctx, std::move(args.share_id), std::move(args.vault_name));
  if (!share_id) co_return std::unexpected(std::move(share_id.error()));
  auto updated = co_await update_folder(ctx.kivo(), *share_id, std::move(args.folder_id), std::move(args.name));
  if (!updated) co_return base::fail(std::move(updated.error()).context("Error updating folder"));
  co_return base::write_stdout("Folder updated successfully\n");
}

// The folder ID goes to delete_folder as given, with no lookup here, so an unknown ID is left for
// that call to report. The confirmation is printed only after the call has succeeded.
boost::asio::awaitable<base::Result<void>> run_delete(const ItemCommandContext& ctx, FolderCommand::Delete args) {
  auto share_id = co_await target_share(ctx, std::move(args.share_id), std::move(args.vault_name));
  if (!share_id) co_return std::unexpected(std::move(share_id.error()));
  auto deleted = co_await delete_folder(ctx.kivo(), *share_id, std::move(args.folder_id));
  if (!deleted) co_return base::fail(std::move(deleted.error()).context("Error deleting folder"));
  co_return base::write_stdout("Folder deleted successfully\n");
}

// One share ID serves for both the folder and its new parent, so the command has no way to name a
// second vault.
boost::asio::awaitable<base::Result<void>> run_move(const ItemCommandContext& ctx, FolderCommand::Move args) {
  auto share_id = co_await target_share(ctx, std::move(args.share_id), std::move(args.vault_name));
  if (!share_id) co_return std::unexpected(std::move(share_id.error()));
  auto moved =
      co_await move_folder(ctx.kivo(), *share_id, std::move(args.folder_id), std::move(args.parent_folder_id));
  if (!moved) co_return base::fail(std::move(moved.error()).context("Error moving folder"));
  co_return base::write_stdout("Folder moved successfully\n");
}

}  // namespace

std::string format_folder_lines(std::span<const OpenedFolder> folders) {
  std::string out;
  for (const OpenedFolder& f : folders) {
    // Built apart so that a top-level folder adds an empty string. "Work" with ID F1 gives "-
    // Work: F1", and "Bills" with ID F2 inside it gives "- Bills: F2 (parent: F1)".
    std::string parent =
        f.parent_folder_id ? base::format_shown(" (parent: {})", *f.parent_folder_id) : std::string();
    out += base::format_shown("- {}: {}{}\n", f.content.name, f.id, parent);
  }
  return out;
}

std::string write_folders_json(std::span<const OpenedFolder> folders) {
  base::json::Writer w(base::json::Style::Pretty);
  w.begin_array();
  for (const OpenedFolder& f : folders) {
    w.begin_object();
    w.key("id");
    w.string(f.id);
    w.key("share_id");
    w.string(f.share_id);
    w.key("parent_folder_id");
    // The key is written in both cases, so a reader of the JSON can rely on it being there.
    if (f.parent_folder_id) {
      w.string(*f.parent_folder_id);
    } else {
      w.null();
    }
    w.key("content");
    w.begin_object();
    w.key("name");
    w.string(f.content.name);
    w.end_object();
    w.end_object();
  }
  w.end_array();
  return w.take();
}

boost::asio::awaitable<base::Result<void>> run_folder_command(SessionCommandContext context, FolderCommand command) {
  // The handlers keep a reference to this context, not a copy. It has to stay a local of this
  // coroutine, whose frame lives until the awaited handler is done.
  const ItemCommandContext ctx{std::move(context.client)};
  using C = FolderCommand;
  // The visit only creates the handler's coroutine, which does not start before the co_await
  // below. The entries are temporaries that are gone by then; this works because they are plain
  // functions, and the coroutine they return holds its own arguments.
  auto flow = std::visit(
      Entries{
          [&](C::List& a) { return run_list(ctx, std::move(a)); },
          [&](C::Create& a) { return run_create(ctx, std::move(a)); },
          [&](C::Update& a) { return run_update(ctx, std::move(a)); },
          [&](C::Delete& a) { return run_delete(ctx, std::move(a)); },
          [&](C::Move& a) { return run_move(ctx, std::move(a)); },
      },
      command.value);
  co_return co_await std::move(flow);
}

}  // namespace kivo::cli
