#include "commands/item/list.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/error_text.h"
#include "base/log.h"
#include "base/output.h"
#include "base/process.h"
#include "base/shown.h"
#include "base/try_void.h"
#include "commands/common/item_support.h"
#include "commands/common/item_target.h"
#include "commands/common/user_settings.h"
#include "commands/item/filters.h"
#include "commands/item/folder_tree.h"
#include "commands/item/folders.h"
#include "kivo/client.h"
#include "kivo/item/list.h"
#include "kivo/item/read_report.h"
#include "kivo/shares/list.h"

namespace kivo::cli {

namespace {

constexpr std::string_view kLog = "kivo_cli::commands::item::list";

// The share ID of the vault to list: the options, else the default vault.
boost::asio::awaitable<base::Result<VaultSelector>> list_target(const ItemCommandContext& ctx,
                                                                ItemCommand::List& args) {
  if (args.vault_name_long && args.vault_name_pos) {
    co_return base::fail(
        "Cannot specify both --vault-name and positional VAULT_NAME. Please use either '--vault-name VAULT_NAME' "
        "or just 'VAULT_NAME' as a positional argument, not both.");
  }
  std::optional<std::string> vault_name = first_present(std::move(args.vault_name_long), std::move(args.vault_name_pos));
  auto filled = co_await fill_default_vault(ctx.client->features, args.share_id, vault_name, kNoDefaultVaultMessage);
  if (!filled) co_return std::unexpected(std::move(filled.error()));
  co_return vault_selector_from_args(std::move(args.share_id), std::move(vault_name));
}

boost::asio::awaitable<base::Result<void>> print_human(const ItemCommandContext& ctx, const std::string& share_id,
                                                       std::span<const Item> items) {
  std::map<std::string, std::string> names;
  for (const Item& item : items) {
    if (!item.folder_id || names.contains(*item.folder_id)) continue;
    auto name = co_await open_folder_name(ctx, share_id, *item.folder_id);
    if (name) {
      names.emplace(*item.folder_id, std::move(*name));
    } else {
      LOG_ERROR(kLog, "Error getting folder name: {}", base::format_with_causes(name.error()));
    }
  }
  KIVO_CO_TRY_VOID(base::write_stdout(format_item_lines(items, names)));

  auto folders = co_await list_vault_folders(ctx, share_id);
  if (!folders) {
    LOG_ERROR(kLog, "Error listing folders: {}", base::format_with_causes(folders.error()));
    co_return base::Result<void>{};
  }
  if (folders->empty()) co_return base::Result<void>{};
  co_return print_folder_tree(*folders);
}

boost::asio::awaitable<base::Result<void>> print_json(const ItemCommandContext& ctx, const std::string& share_id,
                                                      std::span<const Item> items, bool show_secrets) {
  std::optional<std::vector<ListedFolder>> folders;
  auto listed = co_await list_vault_folders(ctx, share_id);
  if (listed) {
    folders = std::move(*listed);
  } else {
    LOG_ERROR(kLog, "Error listing folders: {}", base::format_with_causes(listed.error()));
  }
  // The document goes out as it is written, a piece at a time: it is never
  // held whole. A failed write ends it.
  base::Result<void> written;
  write_item_list(items, show_secrets, folders, [&written](std::string_view piece) {
    written = base::write_stdout(piece);
    return written.has_value();
  });
  if (!written) co_return written;
  co_return base::write_stdout("\n");
}

}  // namespace

std::string format_item_lines(std::span<const Item> items, const std::map<std::string, std::string>& folder_names) {
  std::string out;
  for (const Item& item : items) {
    std::string suffix;
    if (item.folder_id) {
      if (auto it = folder_names.find(*item.folder_id); it != folder_names.end()) {
        suffix = base::format_shown(" [folder: {}]", it->second);
      }
    }
    std::string state = fmt::format("state={}", item_state_name(item.state));
    if (item.last_use_time) state += fmt::format(", last_used={}", format_civil_date_time(*item.last_use_time));
    out += base::format_shown("- [{}]: {}{} ({})\n", item.id, item.content.title, suffix, state);
  }
  return out;
}

boost::asio::awaitable<base::Result<void>> run_item_list(const ItemCommandContext& ctx,
                                                                           ItemCommand::List args) {
  auto target = co_await list_target(ctx, args);
  if (!target) co_return std::unexpected(std::move(target.error()));

  auto format = co_await resolve_output_format(ctx.client->features, args.output, {});
  if (!format) co_return std::unexpected(std::move(format.error()));
  const bool json = *format == OutputFormat::Json;

  if (args.show_secrets) {
    if (ctx.agent_session()) co_return base::fail("--show-secrets is not allowed with an agent session");
    if (!json) co_return base::fail("--show-secrets requires --output json");
  }

  auto found = co_await share_id_of(ctx.kivo(), std::move(*target), vault_lookup_context);
  if (!found) co_return std::unexpected(std::move(found.error()));
  std::string share_id = std::move(*found);

  auto listed = co_await list_items(ctx.kivo(), share_id);
  if (!listed) co_return std::unexpected(std::move(listed.error()).context("Error listing items"));
  std::vector<Item> items = std::move(*listed);
  filter_items(items, args.filter_type, args.filter_state);
  if (args.sort_by) sort_items(*args.sort_by, items);

  if (args.show_secrets) {
    auto share = co_await get_share(ctx.kivo(), share_id);
    if (!share) co_return std::unexpected(std::move(share.error()).context("Error retrieving share"));
    if (auto allowed = ensure_share_allows_viewing(*share); !allowed) co_return std::unexpected(std::move(allowed.error()));
    std::vector<std::string> ids;
    ids.reserve(items.size());
    for (const Item& item : items) ids.push_back(item.id);
    co_await report_items_read(ctx.kivo(), share_id, std::move(ids));
  }

  if (json) co_return co_await print_json(ctx, share_id, items, args.show_secrets);
  co_return co_await print_human(ctx, share_id, items);
}

}  // namespace kivo::cli
