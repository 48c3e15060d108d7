// `item attachment upload`: the file is read through its open descriptor in
// 10 MiB chunks on the blocking pool, never whole, and handed to the core
// upload with the size that `stat` gave as the declared size; a file that
// grows or shrinks meanwhile fails the upload before anything is linked.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/blocking.h"
#include "base/encoding.h"
#include "base/heap.h"
#include "base/os_error.h"
#include "base/output.h"
#include "base/process.h"
#include "base/shown.h"
#include "commands/common/agent_reason.h"
#include "commands/common/item_target.h"
#include "commands/item/attachment.h"
#include "commands/item/command.h"
#include "kivo/item/attachment_upload.h"

namespace kivo::cli {

namespace {

// The opened file, read one piece at a time by the upload's task.
class FileAttachmentReader final : public AttachmentReader {
 public:
  // Takes ownership of the descriptor, which the destructor closes. Copying is deleted because two
  // owners would close it twice.
  explicit FileAttachmentReader(int fd) : fd_(fd) {}
  ~FileAttachmentReader() override { ::close(fd_); }
  FileAttachmentReader(const FileAttachmentReader&) = delete;
  FileAttachmentReader& operator=(const FileAttachmentReader&) = delete;

  // One successful `read` makes one chunk, so a chunk may be shorter than `max`. The closure
  // copies the descriptor number and not the reader, so the reader must live until the task ends,
  // or the descriptor would be closed under the read.
  boost::asio::awaitable<base::Result<base::SecretBytes>> read_chunk(std::size_t max) override {
    auto task = base::run_blocking([fd = fd_, max]() -> base::Result<base::SecretBytes> {
      // Not zero-filled: the read writes what is kept, the rest is cut off.
      auto buffer = base::SecretBytes::uninitialized(max);
      while (true) {
        const ssize_t n = ::read(fd, buffer.data(), max);
        // An interrupted read delivered nothing, so the same buffer is used again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::fail(base::last_os_error().message());
        // Cuts the buffer to what arrived. At the end of the file `n` is 0 and the chunk is empty.
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
      }
    });
    co_return co_await std::move(task);
  }

 private:
  int fd_;
};

// For messages and the derived name only; bytes that are not UTF-8 are replaced, so the file
// itself is opened through the original path.
std::string path_text(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

}  // namespace

// A given name is returned as it is, even if empty. Otherwise the last path part that is neither
// empty nor "." counts: "docs/./a.txt/" gives "a.txt".
base::Result<std::string> attachment_name_from_path(std::optional<std::string> name, std::string_view path) {
  if (name) return std::move(*name);
  std::optional<std::string_view> last;
  std::size_t at = 0;
  // `<=` lets the part after a trailing slash be looked at too; `at` then becomes size + 1 and
  // ends the loop.
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") last = part;
    at = end + 1;
  }
  // "/" and "." leave no part at all, and "a/.." ends in a part that names no file.
  if (!last || *last == "..") return base::fail("Could not determine a file name, use --name");
  return std::string(*last);
}

boost::asio::awaitable<base::Result<void>> run_item_attachment_upload(const ItemCommandContext& ctx,
                                                                      AttachmentCommand::Upload args) {
  auto target = co_await attachment_target(ctx, std::move(args.share_id), std::move(args.vault_name),
                                           std::move(args.item_id), std::move(args.item_title));
  if (!target) co_return std::unexpected(std::move(target.error()));
  const std::string shown = path_text(args.file);
  struct stat info {};
  // `stat` follows symbolic links, so a link to a directory is refused below as well.
  if (::stat(args.file.c_str(), &info) != 0) {
    co_return base::fail(base::last_os_error().context(fmt::format("Cannot read file {}", shown)));
  }
  if (S_ISDIR(info.st_mode)) co_return base::fail(fmt::format("{} is a directory", shown));
  auto name = attachment_name_from_path(std::move(args.name), shown);
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto share_id = co_await share_id_from_vault_name(ctx, std::move(target->vault));
  if (!share_id) co_return std::unexpected(std::move(share_id.error()));
  auto item_id = co_await resolve_item_id(ctx, *share_id, std::move(target->item));
  if (!item_id) co_return std::unexpected(std::move(item_id.error()));

  // Opened only after the lookups, so their early returns have no descriptor to close. `O_CLOEXEC`
  // keeps it out of programs started meanwhile.
  const int fd = ::open(args.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) co_return base::fail(base::last_os_error().context(fmt::format("Cannot open file {}", shown)));
  // From here the reader owns the descriptor and closes it when its last shared owner goes.
  auto reader = std::make_shared<FileAttachmentReader>(fd);
  base::keep_freed_memory_in_process();
  auto upload = upload_attachment(ctx.kivo(), *share_id, *item_id, std::move(*name), std::move(reader),
                                  static_cast<std::uint64_t>(info.st_size), args.concurrency);
  auto file_id = co_await std::move(upload);
  if (!file_id) co_return base::fail(std::move(file_id.error()).context("Error uploading attachment"));
  // An upload is recorded as an update of the item. If this fails, the attachment is already
  // uploaded but its id is not printed.
  auto reported = co_await record_agent_item_action(ctx.kivo(), PatMonitorAction::ItemUpdate, *share_id, *item_id);
  if (!reported) co_return std::unexpected(std::move(reported.error()));
  co_return base::write_stdout(base::format_shown("Attachment uploaded: {}\n", *file_id));
}

}  // namespace kivo::cli
