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
// copy of the descriptor, and every other path passes through unchanged. The
// root "/.kivo-cli-held" itself, a name under it that no holder has, and a
// NAME with a '/' fail with ENOENT without reaching the file system: nothing
// is looked at, made or removed there by path. Where the calls cannot be
// replaced the library is given no path at all (a path under /proc that
// names the descriptor would not do: the library may resolve it back to the
// directory's path and open by that).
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

  // The path the library is given for `name` inside the directory, under
  // "/.kivo-cli-held/N"; nothing when the replaced calls are not in place
  // (the library lets one of them not be replaced).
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
