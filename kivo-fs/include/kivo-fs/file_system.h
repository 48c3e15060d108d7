// The file-system layer through which the core library reads and writes its
// own small files in the session directory (the key-cache files and the token
// key file). The library never touches the disk itself; callers give bare file
// names and encrypt what they write.
#pragma once

#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/result.h"

namespace kivo::fs {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The whole content. Fails with "Error reading file" (cause: the OS error).
  virtual boost::asio::awaitable<base::Result<base::Bytes>> read(std::string path) = 0;
  // Whether the entry, links followed, is a regular file. Absence is false;
  // other failures are the OS error itself.
  virtual boost::asio::awaitable<base::Result<bool>> exists(std::string path) = 0;
  // Replaces the whole content. Fails with "Error writing file".
  virtual boost::asio::awaitable<base::Result<void>> write(base::Bytes data, std::string path) = 0;
  // Deletes the file; a missing file fails too. Fails with "Error deleting file".
  virtual boost::asio::awaitable<base::Result<void>> remove(std::string path) = 0;
};

// The program's file system, rooted at the session directory: a relative
// name lands inside `root`, an absolute path stands for itself.
//
// A write never leaves a torn file: the bytes go to a temporary file beside
// the target (owner-only, created exclusively, never through a link), are
// flushed to disk and renamed over the target; on any failure the temporary
// file is removed and the old content stays.
class RealFileSystem final : public FileSystem {
 public:
  explicit RealFileSystem(std::string root) : root_(std::move(root)) {}

  boost::asio::awaitable<base::Result<base::Bytes>> read(std::string path) override;
  boost::asio::awaitable<base::Result<bool>> exists(std::string path) override;
  boost::asio::awaitable<base::Result<void>> write(base::Bytes data, std::string path) override;
  boost::asio::awaitable<base::Result<void>> remove(std::string path) override;

  const std::string& root() const { return root_; }
  // `path` joined onto the root.
  std::string join(std::string_view path) const;

 private:
  std::string root_;
};

// Blocking building blocks, also used by the program's own files.

// The step of `replace_file_atomically` that failed, and the temporary
// file's path: the tag of its errors, whose message is the OS error's.
enum class AtomicWriteStep { Create, Write, Sync, Rename };
struct AtomicWriteFailure {
  AtomicWriteStep step;
  std::string temp_path;
};

// The text of the refusal of an output that belongs to another user:
// "{path} belongs to another user".
base::Error foreign_output(const std::string& path);

// Refuses, with `foreign_output`, a `path` (relative to `dir_fd`) whose
// content would reach another user: a regular file that is not the user's,
// anything else (a FIFO, device, socket, directory) that belongs neither to
// the user nor to root, a link of such an owner, or a link to any of these.
// Nothing there passes; nothing is opened. `shown` names it in the refusal
// (`path` itself when empty).
base::Result<void> check_output_owner(int dir_fd, const std::string& path, std::string_view shown = {});

// Opens `path` (relative to `dir_fd`) for writing in place with `flags`
// (O_WRONLY and whatever else the caller asks; `mode` for O_CREAT), so that
// what it holds reaches no other user, and gives the descriptor, blocking,
// with `st` set to what was opened. What the path names is first held with
// O_PATH (not through a link when `flags` has O_NOFOLLOW: a link there fails
// with ELOOP), looked at once through that descriptor, its owner decided
// first (`check_output_owner`'s rule, so that another user's target gets
// the one text however it is reached), and only then opened for writing
// through that very descriptor: another user's device is never opened, and
// nothing waits on a reader before the checks. A regular file with more
// than one link is refused: "{path} has more than one link" (what is
// written would reach its other names too). A missing file is created (with
// O_CREAT) exclusively, never through a link. A FIFO of the user's or root's
// with no reader yet is opened once checked, waiting for its reader (unless
// `flags` has O_NONBLOCK: it then fails with ENXIO); a socket fails with
// ENXIO, a directory with EISDIR. The held descriptor is reopened through
// /proc: without /proc, "{path} cannot be written in place without /proc".
// Other failures are the OS error, or the refusal of another user's file
// where one stands at the path by then. `shown` names it in the refusals
// (`path` itself when empty).
base::Result<int> open_output(int dir_fd, const std::string& path, int flags, unsigned mode, struct stat& st,
                              std::string_view shown = {});

// Writes `data` to `path` through a temporary file in the same directory,
// "." + a v4 UUID + ".tmp": written whole into an unnamed file (O_TMPFILE)
// and only then linked under that name, or where the file system has no
// unnamed files created under it (0600, O_EXCL|O_NOFOLLOW); a name already
// taken is never opened nor replaced, a new one is taken; given exactly
// `mode` whatever the umask, synced, and renamed over the target. A target
// that does not exist yet gets the unnamed file linked straight under its
// own name, so that no temporary name ever appears for it. On failure the
// temporary file is removed and the target is left as it was. A target that
// exists and is a device, FIFO or socket, or a link whose final target is a
// character device or FIFO, is opened with `open_output` and written to in
// place (no rename, no mode change): a temporary file renamed over it would
// replace it. Any other link is replaced. The target is held (O_PATH, not
// through a link) and looked at once: its owner, then its kind, come from
// that one look, and what is written in place is what was held (without
// /proc nothing can be: "{path} cannot be written in place without /proc").
// A target that `check_output_owner`'s rule refuses is refused at the first
// step, whatever its kind (tagged `Create` with the target's path), before
// any temporary file exists; a rename that fails because another user's
// file has been put at the name meanwhile gives the same refusal (tagged
// `Rename`).
base::Result<void> replace_file_atomically(const std::string& path, std::span<const std::uint8_t> data,
                                           unsigned mode = 0600);
// The same with a relative `path` taken inside the open directory `dir_fd`.
base::Result<void> replace_file_atomically_at(int dir_fd, const std::string& path, std::span<const std::uint8_t> data,
                                              unsigned mode = 0600);

// `replace_file_atomically_at` for a file of the program's own: a target
// that is there and is neither a regular file nor a link (which is
// replaced) is refused, "{path} is not a regular file", instead of being
// written to in place (a FIFO there would hold the program).
base::Result<void> replace_own_file_at(int dir_fd, const std::string& path, std::span<const std::uint8_t> data,
                                       unsigned mode = 0600);

}  // namespace kivo::fs
