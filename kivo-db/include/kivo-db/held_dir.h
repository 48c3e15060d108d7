// The database's directory, held open by descriptor, and the way the database
// library reaches its files in it.
//
// The library names every file it uses by path: the database, beside it the
// journal ("NAME-journal"), the write-ahead log and its shared memory
// ("NAME-wal", "NAME-shm"), and the directory itself, opened for its fsync. It
// resolves those paths again at every transaction, so a directory swapped for
// a link after its check would send them wherever the link leads. Instead the
// library is given a directory name that exists on no file system,
// "/.kivo-cli-held/N" (N the holder's number), and the calls of its unix VFS
// that take a path (open, access, stat, lstat, unlink, readlink, mkdir, rmdir)
// are replaced: a path "/.kivo-cli-held/N/NAME" goes to openat, faccessat,
// fstatat, unlinkat or mkdirat on the held descriptor with NAME (never
// through a link: O_NOFOLLOW, AT_SYMLINK_NOFOLLOW), "/.kivo-cli-held/N" to a
// copy of the descriptor, and every other path passes through unchanged. A
// name under that directory that no holder has (or a NAME with a '/') fails
// with ENOENT, and a call that reached the file system with it would find
// nothing there either: nothing is made or removed by path.
//
// Several holders (databases in several directories, or the same one held
// twice) may be in use at once from any thread; each stays reachable for as
// long as a reference to it lives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace kivo::db {

class HeldDir {
 public:
  // Takes the directory's descriptor over and makes it reachable to the
  // library (the replaced calls are put in place on first use).
  [[nodiscard]] static std::shared_ptr<const HeldDir> hold(base::UniqueFd dir);

  HeldDir(const HeldDir&) = delete;
  HeldDir& operator=(const HeldDir&) = delete;
  ~HeldDir();

  int fd() const { return dir_.get(); }

  // The path the library is given for `name` inside the directory: under
  // "/.kivo-cli-held/N" when the replaced calls are in place, else under
  // "/proc/self/fd/FD" when /proc names the descriptor; nothing when
  // neither can be (the library lets no call be replaced and /proc is
  // missing).
  [[nodiscard]] std::optional<std::string> library_path(std::string_view name) const;

 private:
  HeldDir(base::UniqueFd dir, std::uint64_t id, bool routed);

  base::UniqueFd dir_;
  std::uint64_t id_;
  bool routed_;
};

// Puts the replaced calls in place in the library's unix VFS; called again,
// it keeps them. Fails when the library does not let one of the calls the
// VFS makes on a path be replaced. Must run before the library's first
// connection under a held directory, and (as every setting of the library's
// system calls) while no other thread is inside the library: the first
// opening of a database does it.
[[nodiscard]] base::Result<void> route_held_dir_calls();

}  // namespace kivo::db
