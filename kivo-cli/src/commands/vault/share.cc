#include "commands/vault/share.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <limits>
#include <memory>
#include <optional>

#include "base/error_text.h"
#include "base/join.h"
#include "base/json.h"
#include "base/log.h"
#include "base/output.h"
#include "base/process.h"
#include "base/shown.h"
#include "cli/entries.h"
#include "commands/common/share_role.h"
#include "kivo/client.h"
#include "kivo/folders/content.h"
#include "kivo/item/get_one.h"
#include "kivo/permission/role.h"
#include "kivo/shares/list.h"
#include "kivo/shares/open_key.h"
#include "kivo/vaults/list.h"

namespace kivo::cli {

namespace {

constexpr const char* kLog = "kivo_cli::commands::share::list";

// The title of the item an item share grants.
boost::asio::awaitable<base::Result<std::string>> item_title(const KivoClient& client, const Share& share) {
  auto item = co_await get_item_with_attachments(client, share.share_id, share.target.target_id);
  if (!item) co_return std::unexpected(std::move(item.error()));
  co_return std::move(item->item.content.title);
}

// The name of the folder a folder share grants.
boost::asio::awaitable<base::Result<std::string>> folder_name(const KivoClient& client, const Share& share) {
  auto folder = co_await open_folder(client, share.share_id, share.target.target_id);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  co_return std::move(folder->name);
}

// The name of one share, or why it has none.
struct ShareName {
  std::string name;
  std::optional<base::Error> vault_error;  // the vault is listed as "ERROR"
  std::optional<base::Error> failure;      // ends the listing
};

// The shares to name and a slot per share. Touched only on the run's strand.
struct NamingRun {
  KivoClient client;
  ShareListServices services;
  std::vector<Share> shares;
  std::vector<ShareName> names;
  std::size_t next = 0;
  // The first share, in list order, whose failure ends the listing: the
  // shares after it need not be named.
  std::size_t stop = std::numeric_limits<std::size_t>::max();
};

boost::asio::awaitable<ShareName> name_share(const KivoClient& client, const Share& share,
                                                               const ShareListServices& services) {
  ShareName out;
  const api::TargetType type = share.target.type;
  if (type == api::TargetType::Vault) {
    auto content = co_await open_vault(client, share);
    if (content) {
      out.name = std::move(content->name);
    } else {
      out.vault_error = std::move(content.error());
      out.name = "ERROR";
    }
    co_return out;
  }
  const bool item = type == api::TargetType::Item;
  const ShareNameSource& source = item ? services.item_title : services.folder_name;
  auto found = co_await source(client, share);
  if (found) {
    out.name = std::move(*found);
  } else {
    out.failure = std::move(found.error()).context(item ? "Error opening item" : "Error opening folder");
  }
  co_return out;
}

// Takes up shares in list order until none is left before the stop; each
// worker is one of the at most `kShareNamesInFlight` namings under way.
boost::asio::awaitable<void> naming_worker(std::shared_ptr<NamingRun> run) {
  while (run->next < run->shares.size() && run->next < run->stop) {
    const std::size_t index = run->next++;
    auto task = name_share(run->client, run->shares[index], run->services);
    ShareName name = co_await std::move(task);
    if (name.failure && index < run->stop) run->stop = index;
    run->names[index] = std::move(name);
  }
}

}  // namespace

base::Result<std::string> format_share_list(const std::vector<ShareListEntry>& entries, bool json) {
  if (!json) {
    std::string out;
    for (const ShareListEntry& e : entries) {
      out += base::format_shown("- [{}] Type={} | Role={} | {}\n", e.id, api::target_type_name(e.share_type),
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
    write_share_role_json(w, e.share_role);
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
  if (!services.item_title) services.item_title = item_title;
  if (!services.folder_name) services.folder_name = folder_name;

  auto shares = co_await list_shares(client);
  if (!shares) co_return base::fail(std::move(shares.error()).context("Error listing shares"));

  auto run = std::make_shared<NamingRun>();
  run->client = client;
  run->services = std::move(services);
  for (Share& share : *shares) {
    const api::TargetType type = share.target.type;
    if (only_vaults && type != api::TargetType::Vault) continue;
    if (only_items && type != api::TargetType::Item) continue;
    run->shares.push_back(std::move(share));
  }
  run->names.resize(run->shares.size());

  // The names are found side by side; the keys opened meanwhile are written
  // in one go at the end, whatever the outcome.
  co_await begin_share_key_batch(client);
  {
    auto strand = base::parallel_strand(co_await boost::asio::this_coro::executor);
    const std::size_t workers = std::min(kShareNamesInFlight, run->shares.size());
    std::vector<boost::asio::awaitable<void>> tasks;
    tasks.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) tasks.push_back(naming_worker(run));
    co_await base::join_all(strand, std::move(tasks));
  }
  co_await commit_share_key_batch(client);

  // Reported as if the shares had been named one after another: the vault
  // errors in list order, up to the first share whose failure ends it all.
  std::vector<ShareListEntry> entries;
  entries.reserve(run->shares.size());
  for (std::size_t i = 0; i < run->shares.size(); ++i) {
    const Share& share = run->shares[i];
    ShareName& name = run->names[i];
    if (name.vault_error) {
      LOG_ERROR(kLog, "Error opening vault share content: {}", base::format_with_causes(*name.vault_error));
    }
    if (name.failure) co_return base::fail(std::move(*name.failure).context("Error preparing shares for listing"));
    entries.push_back(ShareListEntry{share.share_id, std::move(name.name), share.role, share.target.type});
  }

  auto text = format_share_list(entries, list.output == OutputFormat::Json);
  if (!text) co_return base::fail(std::move(text.error()).context("Error serializing output"));
  co_return base::write_stdout(*text);
}

boost::asio::awaitable<base::Result<void>> run_share_command(SessionCommandContext context, ShareCommand command) {
  auto flow = std::visit(
      Entries{
          [&](ShareCommand::List& a) { return run_share_list(*context.client, std::move(a), ShareListServices{}); },
      },
      command.value);
  co_return co_await std::move(flow);
}

}  // namespace kivo::cli
