/*
 * Saves one attachment of an item to a local path, and lists an item's attachments. A download
 * fetches the item first, because the attachment's record is found there by ID, then opens the
 * output and lets download_attachment push decrypted chunks through a callback into a shared
 * OutputFile, which writes and wipes them and hands the emptied buffer back. Since the output is
 * opened only once the record is found, an unknown attachment ID leaves an existing file
 * untouched. A listing resolves the vault and the item from the options and records the agent
 * action before it prints.
 */
#include "commands/item/attachment.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/blocking.h"
#include "base/heap.h"
#include "base/os_error.h"
#include "base/output.h"
#include "base/process.h"
#include "base/shown.h"
#include "base/sync.h"
#include "base/try_void.h"
#include "commands/common/agent_reason.h"
#include "commands/common/item_json.h"
#include "commands/common/item_target.h"
#include "commands/common/user_settings.h"
#include "commands/item/command.h"
#include "kivo-fs/file_system.h"
#include "kivo/client.h"
#include "kivo/item/attachment_download.h"
#include "kivo/item/get_one.h"
#include "kivo/item/read_report.h"

namespace kivo::cli {

namespace {

// The output file of one download, shared with the write callback.
class OutputFile {
 public:
  // Takes ownership of the descriptor, which is closed when the last holder of the object lets go.
  explicit OutputFile(int fd) : fd_(fd) {}
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, and by the second time its number might belong
  // to another file.
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes the chunk and gives its buffer back, emptied and wiped, for the
  // next chunk.
  boost::asio::awaitable<base::Result<void>> append(base::SecretBytes& chunk) {
    // Held until the coroutine ends, across the suspension below. A chunk may take several writes
    // at the file's current position, so two appends running together could mix their pieces. The
    // lock does not sort chunks: they land in the order in which the appends obtain it.
    auto guard = co_await mutex_.lock();
    // The task owns the buffer while it runs and does not touch the caller's reference. On failure
    // the buffer is released with the task, and the caller's chunk stays moved-from.
    auto task = base::run_blocking([fd = fd_, data = std::move(chunk)]() mutable -> base::Result<base::SecretBytes> {
      auto written = write_chunk_wiping(fd, data);
      if (!written) return std::unexpected(std::move(written.error()));
      return std::move(data);
    });
    auto written = co_await std::move(task);
    if (!written) co_return std::unexpected(std::move(written.error()));
    chunk = std::move(*written);
    co_return base::Result<void>{};
  }

 private:
  int fd_;
  base::AsyncMutex mutex_;
};

constexpr const char* kCreateFailed = "Error creating output file";

base::Error not_a_device_link(const std::filesystem::path& path) {
  return base::Error(fmt::format("{} is a symbolic link to neither a device nor a pipe", base::utf8_lossy(path.native())))
      .context(kCreateFailed);
}

// The decrypted content must not reach anyone else: a new file is 0600, a
// link (which another user may have planted in a shared directory) is
// followed only to a device or a pipe (/dev/stdout, a FIFO), and a file,
// FIFO, device or socket of another user is refused rather than filled
// (checked before a FIFO waits for its reader). The user's own file is
// truncated and keeps its mode.
base::Result<std::shared_ptr<OutputFile>> create_output(const std::filesystem::path& path) {
  struct stat st {};
  const bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  // O_TRUNC is left out on purpose of the order below: a file is emptied only after its type and
  // owner have passed, so a refused file keeps its content. Without O_CREAT, a link that leads
  // nowhere cannot cause its target to be created.
  const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | (link ? 0 : O_CREAT | O_NOFOLLOW);
  auto opened = fs::open_output(AT_FDCWD, path.native(), flags, 0600, st);
  if (!opened) {
    const auto* os = opened.error().find<base::OsError>();
    // A link that leads nowhere leads to no device either; one planted
    // after the check is met by O_NOFOLLOW.
    if (os != nullptr && ((link && os->code == ENOENT) || (!link && os->code == ELOOP))) {
      return base::fail(not_a_device_link(path));
    }
    // A missing directory also gives ENOENT, but with no link found it ends here and keeps the
    // system's error.
    return base::fail(std::move(opened.error()).context(kCreateFailed));
  }
  // Owned before the checks that follow, so each refusal below also closes the descriptor.
  auto output = std::make_shared<OutputFile>(*opened);
  // These checks need st to describe what was opened, not the link itself, whose own mode is
  // neither a device nor a pipe.
  if (link && !S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) return base::fail(not_a_device_link(path));
  if (S_ISREG(st.st_mode)) {
    if (st.st_uid != ::geteuid()) return base::fail(fs::foreign_output(path.native()).context(kCreateFailed));
    if (::ftruncate(*opened, 0) != 0) return base::fail(base::last_os_error().context(kCreateFailed));
  }
  return output;
}

}  // namespace

base::Result<void> write_chunk_wiping(int fd, base::SecretBytes& chunk) {
  // A quarter MiB is written and then wiped while it is still in the cache,
  // instead of a pass over the whole chunk when it is released.
  constexpr std::size_t kPiece = std::size_t{256} << 10;
  std::span<std::uint8_t> left = chunk.mutable_span();
  while (!left.empty()) {
    // A write may take less than it was offered. If each is taken whole, a chunk of 600 KiB goes
    // out as 256, 256 and 88 KiB; if the first takes only 100 KiB, the next starts at that point
    // with up to 256 KiB again.
    const ssize_t n = ::write(fd, left.data(), std::min(left.size(), kPiece));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::last_os_error());
    // Wipes just the n bytes that were taken; the bytes after them are still to be written.
    base::secure_zero(left.data(), static_cast<std::size_t>(n));
    left = left.subspan(static_cast<std::size_t>(n));
  }
  chunk.clear();
  return {};
}

std::string download_header(const std::string& share_id, const std::string& item_id,
                            const std::string& attachment_id, const std::string& output) {
  return fmt::format("Downloading attachment...\nShare ID: {}\nItem ID: {}\nAttachment ID: {}\nOutput path: {}\n",
                     share_id, item_id, attachment_id, output);
}

boost::asio::awaitable<base::Result<void>> run_item_attachment_download(const ItemCommandContext& ctx,
                                                                        AttachmentCommand::Download args) {
  const std::string output = base::utf8_lossy(args.output.native());
  KIVO_CO_TRY_VOID(base::write_stdout(download_header(args.share_id, args.item_id, args.attachment_id, output)));
  auto item = co_await get_item_with_attachments(ctx.kivo(), args.share_id, args.item_id);
  if (!item) co_return base::fail(std::move(item.error()).context("Error retrieving item"));
  // Points into the item's own list, so item must stay alive and unchanged until the download is
  // over.
  const ItemAttachment* attachment = nullptr;
  for (const ItemAttachment& a : item->attachments) {
    if (a.id == args.attachment_id) {
      attachment = &a;
      break;
    }
  }
  if (attachment == nullptr) co_return base::fail("Attachment not found");
  KIVO_CO_TRY_VOID(base::write_stdout(base::format_shown(
      "Found attachment: {}\nAttachment size: {} bytes\nAttachment type: {}\nAttachment chunks: {}\n",
      attachment->content.name, attachment->size, attachment->content.mime_type, attachment->chunks.size())));

  auto file = create_output(args.output);
  if (!file) co_return std::unexpected(std::move(file.error()));
  base::keep_freed_memory_in_process();
  std::shared_ptr<OutputFile> out = *file;
  // A lambda's captures live in the lambda object, not in the frame of the coroutine it starts.
  // The sink is therefore a named local that outlasts the download, and its shared pointer keeps
  // the file open.
  AttachmentChunkSink write = [out](base::SecretBytes& chunk) -> boost::asio::awaitable<base::Result<void>> {
    auto written = co_await out->append(chunk);
    if (!written) co_return base::fail(std::move(written.error()).context("Error writing chunk to file"));
    co_return base::Result<void>{};
  };
  auto downloaded = co_await download_attachment(ctx.kivo(), args.share_id, args.item_id, *attachment, write);
  if (!downloaded) co_return base::fail(std::move(downloaded.error()).context("Error downloading attachment"));

  // Reached only after a complete download, so a failed one is not reported as a read. The outcome
  // of the report is not looked at.
  std::vector<std::string> read_ids{args.item_id};
  co_await report_items_read(ctx.kivo(), args.share_id, std::move(read_ids));
  co_return base::write_stdout(fmt::format("Successfully downloaded attachment to: {}\n", output));
}

boost::asio::awaitable<base::Result<void>> run_item_attachment_list(const ItemCommandContext& ctx,
                                                                    AttachmentCommand::List args) {
  auto target = co_await attachment_target(ctx, std::move(args.share_id), std::move(args.vault_name),
                                           std::move(args.item_id), std::move(args.item_title));
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto format = co_await resolve_output_format(ctx.client->features, args.output, {});
  if (!format) co_return std::unexpected(std::move(format.error()));
  auto share_id = co_await share_id_from_vault_name(ctx, std::move(target->vault));
  if (!share_id) co_return std::unexpected(std::move(share_id.error()));
  auto item_id = co_await resolve_item_id(ctx, *share_id, std::move(target->item));
  if (!item_id) co_return std::unexpected(std::move(item_id.error()));

  auto item = co_await get_item_with_attachments(ctx.kivo(), *share_id, *item_id);
  if (!item) co_return base::fail(std::move(item.error()).context("Error listing attachments"));
  // Comes before any output: when the action cannot be recorded, the command fails and the list is
  // not shown.
  auto reported = co_await record_agent_item_action(ctx.kivo(), PatMonitorAction::ItemRead, *share_id, *item_id);
  if (!reported) co_return std::unexpected(std::move(reported.error()));
  auto text = format_attachment_list(item->attachments, *format == OutputFormat::Json);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return base::write_stdout(*text + "\n");
}

}  // namespace kivo::cli
