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
// Every file the replaced open opens in the directory is a regular file of
// the user's with no other name (base::open_own_file_at): anything else at
// the name (another user's file, a link, a FIFO, a directory, a file with a
// hard link elsewhere, which the library's writes in place would reach) is
// not opened, the call fails with EACCES, and the refusal, naming the file
// by the directory's path as the user knows it, is kept on the holder for
// the error the library's failure becomes (`take_held_refusal`). So is a
// directory at a name the library removes.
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
  // library (the replaced calls are put in place on first use). `path` is
  // the directory's path as the user knows it: refusals name its files by it.
  [[nodiscard]] static std::shared_ptr<const HeldDir> hold(base::UniqueFd dir, std::string path);

  HeldDir(const HeldDir&) = delete;
  HeldDir& operator=(const HeldDir&) = delete;
  ~HeldDir();

  int fd() const { return dir_.get(); }
  const std::string& path() const { return path_; }

  // The path the library is given for `name` inside the directory, under
  // "/.kivo-cli-held/N"; nothing when the replaced calls are not in place
  // (the library lets one of them not be replaced).
  [[nodiscard]] std::optional<std::string> library_path(std::string_view name) const;

 private:
  HeldDir(base::UniqueFd dir, std::string path, std::uint64_t id, bool routed);

  base::UniqueFd dir_;
  std::string path_;
  std::uint64_t id_;
  bool routed_;
};

// Takes the latest refusal of the replaced open in the held directory that
// `library_path` lies in (a database's path as the library names it,
// "/.kivo-cli-held/N/NAME"): the error that the library's call which failed
// on it is reported with ("{path} belongs to another user", "Database file
// is a symlink, refusing to use it: {path}", "{path} is not a regular
// file", "{path} has more than one link"). Nothing for a path of no holder,
// or when nothing was refused since the last take.
[[nodiscard]] std::optional<base::Error> take_held_refusal(std::string_view library_path);

// Whether the library's failure with result code `rc` may come from a call
// in a held directory that was refused: a file it could not open
// (SQLITE_CANTOPEN), read, write or remove (SQLITE_IOERR and its extended
// codes), or a write-ahead log it could not use, for which it takes the
// database for no database (SQLITE_NOTADB). The refusal kept, if there is
// one, is the error then.
[[nodiscard]] bool may_follow_held_refusal(int rc);

// Puts the replaced calls in place in the library's unix VFS; called again,
// it keeps them. Fails when the library does not let one of the calls the
// VFS makes on a path be replaced. Must run before the library's first
// connection under a held directory, and (as every setting of the library's
// system calls) while no other thread is inside the library: the first
// opening of a database does it.
[[nodiscard]] base::Result<void> route_held_dir_calls();

}  // namespace kivo::db
