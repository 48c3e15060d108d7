#include "commands/share.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/error_text.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "kivo/client.h"
#include "kivo/shares/list.h"
#include "kivo/vaults/list.h"

namespace kivo::cli {

namespace {

constexpr const char* kLog = "kivo_cli::commands::share::list";

std::string_view role_name(api::ShareRole::Kind kind) {
  switch (kind) {
    case api::ShareRole::Kind::Owner:
      return "Owner";
    case api::ShareRole::Kind::Manager:
      return "Manager";
    case api::ShareRole::Kind::Editor:
      return "Editor";
    case api::ShareRole::Kind::Viewer:
      return "Viewer";
    case api::ShareRole::Kind::Custom:
      return "Custom";
  }
  return "Custom";
}

}  // namespace

void write_share_role(base::json::Writer& w, const api::ShareRole& role) {
  if (role.kind != api::ShareRole::Kind::Custom) {
    w.string(role_name(role.kind));
    return;
  }
  w.begin_object();
  w.key("Custom");
  w.begin_object();
  w.key("name");
  w.string(role.custom_id);
  w.key("permission");
  w.integer(role.permission);
  w.end_object();
  w.end_object();
}

namespace {

ShareNameSource missing_source(std::string what) {
  return [what](const KivoClient&, const Share&) -> boost::asio::awaitable<base::Result<std::string>> {
    co_return base::fail(what + " is not available in this build");
  };
}

}  // namespace

std::string share_role_debug(const api::ShareRole& role) {
  if (role.kind != api::ShareRole::Kind::Custom) return std::string(role_name(role.kind));
  return fmt::format("Custom {{ name: {}, permission: {} }}", base::json::debug_quote(role.custom_id), role.permission);
}

base::Result<std::string> format_share_list(const std::vector<ShareListEntry>& entries, bool json) {
  if (!json) {
    std::string out;
    for (const ShareListEntry& e : entries) {
      out += fmt::format("- [{}] Type={} | Role={} | {}\n", e.id, api::target_type_name(e.share_type),
                         share_role_debug(e.share_role), e.name);
    }
    return out;
  }
  base::json::Writer w(base::json::Style::Pretty);
  w.begin_object();
  w.key("shares");
  w.begin_array();
  for (const ShareListEntry& e : entries) {
    w.begin_object();
    w.key("id");
    w.string(e.id);
    w.key("name");
    w.string(e.name);
    w.key("share_type");
    w.string(api::target_type_name(e.share_type));
    w.key("share_role");
    write_share_role(w, e.share_role);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take() + "\n";
}

boost::asio::awaitable<base::Result<void>> run_share_list(const KivoClient& client, ShareCommand::List list,
                                                          ShareListServices services) {
  const bool only_items = list.only_items.value_or(false);
  const bool only_vaults = list.only_vaults.value_or(false);
  if (only_items && only_vaults) {
    co_return base::fail(
        base::Error("You cannot pass only_vaults and only_items together").context("Error parsing arguments"));
  }
  if (!services.item_title) services.item_title = missing_source("Item reading");
  if (!services.folder_name) services.folder_name = missing_source("Folder opening");

  auto shares = co_await list_shares(client);
  if (!shares) co_return base::fail(std::move(shares.error()).context("Error listing shares"));

  std::vector<ShareListEntry> entries;
  for (const Share& share : *shares) {
    const api::TargetType type = share.target.type;
    if (only_vaults && type != api::TargetType::Vault) continue;
    if (only_items && type != api::TargetType::Item) continue;
    std::string name;
    if (type == api::TargetType::Vault) {
      auto content = co_await open_vault(client, share, services.token_key);
      if (content) {
        name = std::move(content->name);
      } else {
        LOG_ERROR(kLog, "Error opening vault share content: {}", base::format_with_causes(content.error()));
        name = "ERROR";
      }
    } else {
      const bool item = type == api::TargetType::Item;
      const ShareNameSource& source = item ? services.item_title : services.folder_name;
      auto found = co_await source(client, share);
      if (!found) {
        co_return base::fail(std::move(found.error())
                                 .context(item ? "Error opening item" : "Error opening folder")
                                 .context("Error preparing shares for listing"));
      }
      name = std::move(*found);
    }
    entries.push_back(ShareListEntry{share.share_id, std::move(name), share.role, type});
  }

  auto text = format_share_list(entries, list.output == OutputFormat::Json);
  if (!text) co_return base::fail(std::move(text.error()).context("Error serializing output"));
  base::write_all(STDOUT_FILENO, *text);
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<void>> run_share_command(const KivoClient& client, ShareCommand command,
                                                             ShareListServices services) {
  co_return co_await run_share_list(client, std::get<ShareCommand::List>(std::move(command.value)),
                                    std::move(services));
}

boost::asio::awaitable<base::Result<void>> run_share_command(std::shared_ptr<KivoClient> client, ShareCommand command,
                                                             ShareListServices services) {
  co_return co_await run_share_command(*client, std::move(command), std::move(services));
}

}  // namespace kivo::cli
