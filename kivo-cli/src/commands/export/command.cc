#include "commands/export/command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <ctime>
#include <set>

#include "auth/cli_credential_provider.h"
#include "base/blocking.h"
#include "base/join.h"
#include "base/output.h"
#include "base/shown.h"
#include "cli/entries.h"
#include "kivo-fs/atomic_file.h"
#include "kivo-fs/file_system.h"
#include "kivo/client.h"
#include "kivo/folders/content.h"
#include "kivo/item/attachment_download.h"
#include "kivo/item/export_fetch.h"
#include "kivo/item/get_one.h"
#include "kivo/shares/list.h"
#include "kivo/vaults/list.h"

namespace kivo::cli {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kSharesInFlight = 10;

// Every folder of the vault that opens, as the folder listing gives them
// (parents first; a dangling branch or a loop of parents is left out, and
// its items are then shown at the vault's root).
asio::awaitable<base::Result<std::vector<ArchiveFolder>>> vault_folders(const KivoClient& client,
                                                                        const OpenedVault& vault) {
  auto listing = list_folders(client, vault.share_id);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<ArchiveFolder> out;
  out.reserve(listed->size());
  for (OpenedFolder& f : *listed) {
    out.push_back(ArchiveFolder{std::move(f.id), std::move(f.parent_folder_id), std::move(f.content.name)});
  }
  co_return out;
}

// Every attachment of the item, downloaded and decrypted whole (chunks in
// index order, each opened before the next is asked for).
asio::awaitable<base::Result<std::vector<ArchiveAttachment>>> download_item_attachments(const KivoClient& client,
                                                                                         const Item& item) {
  auto listed = co_await get_item_with_attachments(client, item.share_id, item.id);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<ArchiveAttachment> out;
  for (const ItemAttachment& attachment : listed->attachments) {
    auto data = std::make_shared<base::SecretBytes>();
    AttachmentChunkSink write = [data](base::SecretBytes& chunk) -> asio::awaitable<base::Result<void>> {
      data->append(chunk.span());
      co_return base::Result<void>{};
    };
    auto downloading = download_attachment(client, item.share_id, item.id, attachment, std::move(write));
    if (auto done = co_await std::move(downloading); !done) {
      co_return base::fail(std::move(done.error()).context("Error downloading attachment"));
    }
    out.push_back(ArchiveAttachment{attachment.id, attachment.content.name, attachment.content.mime_type,
                                    std::move(*data)});
  }
  co_return out;
}

// Runs `body(i)` for every i below `count`, at most `limit` at once, all on
// one strand so that the bodies' shared state needs no lock.
template <class Body>
asio::awaitable<void> run_bounded(std::size_t count, std::size_t limit, Body body) {
  if (count == 0) co_return;
  auto next = std::make_shared<std::size_t>(0);
  auto shared_body = std::make_shared<Body>(std::move(body));
  auto strand = base::parallel_strand(co_await asio::this_coro::executor);
  std::vector<asio::awaitable<void>> workers;
  const std::size_t n = std::min(limit, count);
  workers.reserve(n);
  for (std::size_t w = 0; w < n; ++w) {
    workers.push_back([](std::shared_ptr<std::size_t> next, std::shared_ptr<Body> body,
                         std::size_t count) -> asio::awaitable<void> {
      while (*next < count) {
        const std::size_t i = (*next)++;
        auto task = (*body)(i);
        co_await std::move(task);
      }
    }(next, shared_body, count));
  }
  co_await base::join_all(strand, std::move(workers));
}

class Progress {
 public:
  Progress(bool shown, std::size_t shares) : shown_(shown), shares_(shares) {}
  void share_done(std::size_t items) {
    ++done_;
    items_ += items;
    if (shown_) std::fprintf(stderr, "\rExporting: %zu/%zu shares, %zu items", done_, shares_, items_);
  }
  void attachments(std::size_t done, std::size_t total) {
    if (shown_) std::fprintf(stderr, "\rExporting: %zu/%zu attachments\033[K", done, total);
  }
  void finish() {
    if (shown_ && (done_ > 0)) std::fprintf(stderr, "\r\033[K");
  }

 private:
  bool shown_;
  std::size_t shares_;
  std::size_t done_ = 0;
  std::size_t items_ = 0;
};

struct FetchRun {
  KivoClient client;
  std::vector<std::string> share_ids;
  std::vector<std::optional<base::Result<ShareItemsForExport>>> results;
  Progress* progress = nullptr;
};

asio::awaitable<base::Result<std::vector<std::vector<Item>>>> fetch_all_items(const KivoClient& client,
                                                                              std::vector<std::string> share_ids,
                                                                              Progress& progress) {
  auto run = std::make_shared<FetchRun>();
  run->client = client;
  run->results.resize(share_ids.size());
  run->share_ids = std::move(share_ids);
  run->progress = &progress;
  // Each share's listing runs on a strand of its own over the workers, not
  // on the strand of the bounded run: its next page's request and its
  // opening of the page before then go side by side. Only the run's own
  // state is touched on the run's strand, once the listing is back.
  const auto workers = base::parallel_executor(co_await asio::this_coro::executor);
  auto fetches = run_bounded(run->share_ids.size(), kSharesInFlight,
                             [run, workers](std::size_t i) -> asio::awaitable<void> {
    auto listing = base::run_on_strand(workers, fetch_share_items_for_export(run->client, run->share_ids[i]));
    auto result = co_await std::move(listing);
    run->progress->share_done(result ? result->items.size() : 0);
    run->results[i].emplace(std::move(result));
  });
  co_await std::move(fetches);
  // The first failing share, in the shares' order, fails the export.
  std::vector<std::vector<Item>> out;
  out.reserve(run->results.size());
  for (auto& slot : run->results) {
    if (!*slot) co_return std::unexpected(std::move(slot->error()));
    out.push_back(std::move((*slot)->items));
  }
  co_return out;
}

bool has_files(const Item& item) {
  return std::find(item.flags.begin(), item.flags.end(), ItemFlag::ItemHasFiles) != item.flags.end();
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

ExportServices default_export_services() {
  ExportServices services;
  services.folders = vault_folders;
  services.attachments = download_item_attachments;
  services.password = archive_password;
  services.now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  services.stderr_is_terminal = [] { return ::isatty(STDERR_FILENO) == 1; };
  return services;
}

base::Result<ExportSelection> select_export_shares(const std::vector<Share>& shares,
                                                   const std::vector<OpenedVault>& vaults,
                                                   const std::vector<std::string>& names) {
  ExportSelection selection;
  if (names.empty()) {
    selection.vaults = vaults;
    std::set<std::string> exported;
    for (const auto& vault : vaults) exported.insert(vault.vault_id);
    for (const auto& share : shares) {
      if (share.target.type == api::TargetType::Vault) continue;
      if (exported.contains(share.vault_id)) continue;  // its items are in the vault's own listing
      selection.shared.push_back(share);
    }
    return selection;
  }
  std::set<std::string> chosen;
  for (const auto& name : names) {
    auto found = std::find_if(vaults.begin(), vaults.end(), [&](const OpenedVault& v) { return v.content.name == name; });
    if (found == vaults.end()) return base::fail(fmt::format("Could not find vault {}", name));
    chosen.insert(found->share_id);
  }
  for (const auto& vault : vaults) {
    if (chosen.contains(vault.share_id)) selection.vaults.push_back(vault);
  }
  return selection;
}

std::string format_export_summary(const ExportSummary& s) {
  return fmt::format("Exported {}, {} and {} to {} ({}{})\n", plural(s.vaults, "vault", "vaults"),
                     plural(s.items, "item", "items"), plural(s.attachments, "attachment", "attachments"), s.path,
                     plural(s.bytes, "byte", "bytes"), s.encrypted ? ", encrypted" : "");
}

asio::awaitable<base::Result<void>> run_export(const KivoClient& client, ExportCommand command,
                                               ExportServices services) {
  ArchiveArgs args = std::visit(Entries{[](ExportCommand::Archive& archive) { return std::move(archive); }}, command.value);
  if (args.password_env && !args.encrypt) co_return base::fail("--password-env requires --encrypt");

  // A backup that silently lacks a vault would be worse than none: every
  // vault must open. An export of named vaults needs only those: another
  // vault that does not open is passed over as the vault listing does. A
  // vault's name is in its content, so a name that no opened vault has may
  // be one that did not open: every vault is opened again to say why.
  const bool named = !args.vault_names.empty();
  auto listing = named ? list_vaults(client) : list_every_vault(client);
  auto vaults = co_await std::move(listing);
  if (!vaults) co_return base::fail(std::move(vaults.error()).context("Error listing vaults"));
  auto shares = co_await list_shares(client);  // the list the vault listing has just cached
  if (!shares) co_return base::fail(std::move(shares.error()).context("Error listing shares"));
  auto selection = select_export_shares(*shares, *vaults, args.vault_names);
  if (!selection && named) {
    auto every = co_await list_every_vault(client);
    if (!every) co_return base::fail(std::move(every.error()).context("Error listing vaults"));
  }
  if (!selection) co_return std::unexpected(std::move(selection.error()));

  std::optional<base::SecretString> password;
  if (args.encrypt) {
    auto read = services.password(args.password_env);
    if (!read) co_return std::unexpected(std::move(read.error()));
    password.emplace(std::move(*read));
  }

  std::vector<std::string> share_ids;
  for (const auto& vault : selection->vaults) share_ids.push_back(vault.share_id);
  for (const auto& share : selection->shared) share_ids.push_back(share.share_id);
  Progress progress(services.stderr_is_terminal(), share_ids.size());
  auto items = co_await fetch_all_items(client, std::move(share_ids), progress);
  if (!items) {
    progress.finish();
    co_return std::unexpected(std::move(items.error()));
  }

  // Every vault's folders before anything is written.
  std::vector<std::vector<ArchiveFolder>> folders;
  for (const OpenedVault& vault : selection->vaults) {
    auto listed = co_await services.folders(client, vault);
    if (!listed) {
      progress.finish();
      co_return base::fail(std::move(listed.error())
                               .context(base::format_shown("Error exporting folders of vault {}", vault.content.name)));
    }
    folders.push_back(std::move(*listed));
  }
  std::size_t item_count = 0;
  std::size_t with_files = 0;
  for (const auto& share_items : *items) {
    item_count += share_items.size();
    if (args.include_attachments) with_files += std::count_if(share_items.begin(), share_items.end(), has_files);
  }

  // The archive goes to its file as it is made: the file holds at most one
  // item's attachments at a time, and appears at its path only once whole.
  const std::string path = args.output.string();
  auto creating = base::run_blocking([&] { return fs::AtomicFileWriter::create(path); });
  auto created = co_await std::move(creating);
  if (!created) {
    progress.finish();
    co_return base::fail(std::move(created.error()).context("Error writing archive " + path));
  }
  auto file = std::make_shared<fs::AtomicFileWriter>(std::move(*created));
  ArchiveStream::Sink sink = [file, path](std::span<const std::uint8_t> bytes) -> base::Result<void> {
    auto wrote = file->write(bytes);
    if (!wrote) return base::fail(std::move(wrote.error()).context("Error writing archive " + path));
    return wrote;
  };
  const std::int64_t exported_at = services.now();
  auto starting = base::run_blocking(
      [&] { return ArchiveStream::start(std::move(sink), exported_at, password ? &*password : nullptr); });
  auto started = co_await std::move(starting);
  if (!started) {
    progress.finish();
    co_return std::unexpected(std::move(started.error()));
  }
  std::shared_ptr<ArchiveStream> stream = std::move(*started);

  std::size_t attachment_count = 0;
  std::size_t items_with_files_done = 0;
  // Writes the items of one share, each item with files downloaded just
  // before it is written and released after. Each item moves into its
  // archive record only as it is written, and is released once written.
  auto write_items = [&](std::vector<Item> share_items) -> asio::awaitable<base::Result<void>> {
    std::vector<ArchiveAttachment> files;  // those of the item at `i`
    std::size_t from = 0;
    for (std::size_t i = 0; i <= share_items.size(); ++i) {
      const bool last = i == share_items.size();
      if (!last && !(args.include_attachments && has_files(share_items[i]))) continue;
      if (!last) {
        auto task = services.attachments(client, share_items[i]);
        auto downloaded = co_await std::move(task);
        if (!downloaded) {
          co_return base::fail(std::move(downloaded.error())
                                   .context(base::format_shown("Error downloading attachments of item {}",
                                                               share_items[i].id)));
        }
        files = std::move(*downloaded);
        attachment_count += files.size();
        progress.attachments(++items_with_files_done, with_files);
      }
      const std::size_t to = last ? share_items.size() : i + 1;
      auto writing = base::run_blocking([&]() -> base::Result<void> {
        for (std::size_t k = from; k < to; ++k) {
          ArchiveItem entry{std::move(share_items[k]), {}};
          if (!last && k == i) entry.attachments = std::move(files);
          if (auto wrote = stream->item(entry); !wrote) return wrote;
        }
        return {};
      });
      auto wrote = co_await std::move(writing);
      files.clear();
      if (!wrote) co_return wrote;
      from = to;
    }
    co_return base::Result<void>{};
  };

  for (std::size_t i = 0; i < selection->vaults.size(); ++i) {
    const OpenedVault& vault = selection->vaults[i];
    const ArchiveVault record{vault.share_id, vault.vault_id, vault.content.name, vault.content.description,
                              std::move(folders[i]), {}};
    auto opening = base::run_blocking([&] { return stream->vault(record); });
    if (auto opened = co_await std::move(opening); !opened) {
      progress.finish();
      co_return std::unexpected(std::move(opened.error()));
    }
    auto writing = write_items(std::move((*items)[i]));
    auto wrote = co_await std::move(writing);
    if (wrote) {
      auto closing = base::run_blocking([&] { return stream->end_vault(); });
      wrote = co_await std::move(closing);
    }
    if (!wrote) {
      progress.finish();
      co_return std::unexpected(std::move(wrote.error()));
    }
  }
  {
    auto opening = base::run_blocking([&] { return stream->shared_items(); });
    auto wrote = co_await std::move(opening);
    for (std::size_t i = selection->vaults.size(); wrote && i < items->size(); ++i) {
      auto writing = write_items(std::move((*items)[i]));
      wrote = co_await std::move(writing);
    }
    if (wrote) {
      auto finishing = base::run_blocking([&] { return stream->finish(); });
      wrote = co_await std::move(finishing);
    }
    if (wrote) {
      auto committing = base::run_blocking([&] { return file->commit(); });
      wrote = co_await std::move(committing);
      if (!wrote) wrote = base::fail(std::move(wrote.error()).context("Error writing archive " + path));
    }
    progress.finish();
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
  }

  ExportSummary summary{selection->vaults.size(), item_count, attachment_count, stream->size(), path,
                        password.has_value()};
  co_return base::write_stdout(format_export_summary(summary));
}

asio::awaitable<base::Result<void>> run_export_command(SessionCommandContext context, ExportCommand command) {
  co_return co_await run_export(*context.client, std::move(command), default_export_services());
}

}  // namespace kivo::cli
