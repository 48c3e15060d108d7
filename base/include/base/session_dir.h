// The session directory: made, checked and held by descriptor for the rest
// of the process, what the program opens in it reached through that
// descriptor, and the session removed through it. These block: run them on
// the blocking pool.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace base {

// The texts of the session directory's refusals, each with the path it
// names.
inline constexpr std::string_view kBaseDirIsLinkText = "Session directory parent is a symlink, refusing to use it: {}";
inline constexpr std::string_view kSessionDirIsLinkText = "Session directory is a symlink, refusing to use it: {}";
inline constexpr std::string_view kSessionDirNotDirText =
    "Session directory path is not a directory, refusing to use it: {}";
inline constexpr std::string_view kSessionDirNotOwnText = "Session directory {} is not owned by the current user";
// The session directory itself that another user can write: she may have put
// anything in it (a key file of bytes she knows, files whose locks she holds
// open), so only the forced logout, which removes it, goes into it.
inline constexpr std::string_view kSessionDirWritableText =
    "{} can be written by other users, so what is in it cannot be trusted; remove it with `kivo-cli logout --force` "
    "and log in again";
// What a refusal of a name in the session directory ends with: the way out,
// which removes the program's names there whatever stands at them (a
// directory only when empty, so a refusal of one names no way out).
inline constexpr std::string_view kSessionWayOutText = "remove it with `kivo-cli logout --force` and log in again";
// `refusal`, the text of the refusal of a name in the session directory,
// followed by the way out: "{refusal}; remove it with ...".
[[nodiscard]] std::string with_session_way_out(std::string_view refusal);
// Whether the directory open at `fd` is a session directory held for the
// process (`hold_owned_dir`), the very directory (same device and inode):
// the refusals of the names in it say the way out. Blocks for an fstat.
[[nodiscard]] bool is_held_session_dir(int fd);
// `refusal` followed by the way out when `dir` is a held session directory
// (`is_held_session_dir`), else `refusal` itself.
[[nodiscard]] std::string refusal_in_dir(int dir, std::string_view refusal);

// A directory on the way that the program has just made, found not empty
// when it opened it: something else was moved to its name.
inline constexpr std::string_view kReplacedWhileMadeText = "{} was replaced while it was being made";
// The context of a failure to make or open the session directory.
inline constexpr std::string_view kCreatingSessionDirText = "Error creating session directory";

// The session directory at `dir` (its parent is the base directory), made
// when missing, checked and held for the rest of the process; a copy
// (close-on-exec) of the held descriptor is given.
//
// When a directory is held for `dir` and is still there (not removed since),
// a copy of it is given, whatever the path names by then. Otherwise `dir` is
// walked from `/` as it is spelled, each part resolved from the one before
// it (a ".." after a link goes where the kernel takes it, as opening `dir`
// by path would), a link on the way followed by the walk itself, its
// target's way walked too (`walk_checking_way`, base/dir_access.h). Every
// directory met, `/` and the base directory included, already there or
// made, is checked through the descriptor held for it before anything is
// made or opened in it: it must belong to the user or root ("{path} belongs
// to another user"), a link on the way too, and another user must not be
// able to write it unless it is sticky, by its mode, its group (unless the
// user's own) or its access ACL ("{path} can be written by other users;
// ..."); a directory on the way is named by its path as resolved, the base
// directory as `shown` names it. Each directory already there on the way to
// the base directory is passed through, opened for search alone (O_PATH: a
// directory the user may search but not list is no obstacle); each missing
// one is made (0700) with `mkdirat` inside the one above it and opened from
// it for reading without following a link. One found not empty then was
// filled, or replaced, meanwhile (another command of the program may have
// made the next directory of the way in it): the walk starts again from the
// top, where it is passed through as any directory already there; the third
// time the walk meets such a directory it is refused ("{path} was replaced
// while it was being made"), nothing narrowed. A directory made and found
// empty is narrowed to 0700 with `fchmod`. The base directory is opened
// without following a link ("Session directory parent is a symlink, ...").
// `.session` (the last part of `dir`) is made 0700 inside it, opened without
// following a link ("Session directory is a symlink, ...", "Session
// directory path is not a directory, ..."), must be the user's own
// ("Session directory {} is not owned by the current user"), must be one in
// which no other user can make a name, read as `writable_by_others`
// (base/dir_access.h) reads every directory on the way but sticky or not
// (`others_can_make_names`: "{path} can be written by other users, so what
// is in it cannot be trusted; ...", before anything in it is read, narrowed
// or made), and is narrowed to 0700. Both descriptors are held: the
// removal (`remove_own_names`, `remove_held_dir_name`) works through them. Other failures are the OS
// error under "Error creating session directory" (ELOOP for more links on
// the way than the kernel would follow). `shown` is `dir` as the refusals
// name it (with its parent for the base directory), `dir` itself when empty.
[[nodiscard]] Result<UniqueFd> hold_session_dir(const std::string& dir, std::string_view shown = {});
// The session directory at `dir` held as `hold_session_dir` holds it, when
// it is there: nothing is made, and nothing is given when it or a directory
// on the way to it is missing. Refused as `hold_session_dir` refuses it.
[[nodiscard]] Result<std::optional<UniqueFd>> hold_present_session_dir(const std::string& dir,
                                                                       std::string_view shown = {});
// The same, for a caller that only works inside the directory (the
// database): the held directory when there is one still there, else the
// directory made and checked as above, but not held from then on.
[[nodiscard]] Result<UniqueFd> use_session_dir(const std::string& dir, std::string_view shown = {});
// The session directory found for the forced logout, which removes it.
struct SessionDirToRemove {
  UniqueFd dir;
  // Another user could write it when it was found: anything in it may be
  // hers, so nothing in it is read, and no lock in it waited on.
  bool untrusted = false;
};
// The session directory at `dir` held as `hold_present_session_dir` holds
// it, but one that another user can write is not refused: it is closed to
// others through its descriptor (`close_dir_to_others`, base/dir_access.h)
// before anything in it is looked at, held as any other and said untrusted.
[[nodiscard]] Result<std::optional<SessionDirToRemove>> hold_session_dir_to_remove(const std::string& dir,
                                                                                   std::string_view shown = {});

// `dir`, the session directory, opened for work inside it by descriptor (a
// link at its own path is refused, so a directory swapped for one after a
// check cannot redirect the files made in it), and checked as
// `hold_session_dir` checks it (the user's own, no other user able to make a
// name in it); nothing is made. A failed open is the OS error under `context`.
//
// Once a directory is held for `dir`, what is given is a copy of that very
// descriptor instead, whatever the path names by then.
[[nodiscard]] Result<UniqueFd> open_owned_dir(const std::string& dir, std::string_view context);

// Holds `fd`, the session directory checked at `dir`, for the rest of the
// process, with `base`, the directory it was checked in, when known: every
// later `open_owned_dir(dir)` gives a copy of it, so that the directory
// swapped or renamed after its check changes nothing of where the program's
// files go. One held before for the same path is closed.
void hold_owned_dir(const std::string& dir, UniqueFd fd, UniqueFd base = {});
// A copy (close-on-exec) of the descriptor held for `dir`, or none when none
// is held for it.
[[nodiscard]] UniqueFd held_owned_dir(const std::string& dir);
// Whether what `fd` holds is still linked into the file system: a directory
// removed since it was held is made anew, not used.
[[nodiscard]] bool still_there(int fd);
// Lets the directory held for `dir` go: the next `hold_session_dir(dir)`
// makes and checks it anew.
void release_owned_dir(const std::string& dir);

// A name the program makes in the session directory: `name` itself, or, with `form`, every name that
// `form` accepts (the exact form its maker gives a temporary name).
struct OwnName {
  std::string_view name;
  bool (*form)(std::string_view) = nullptr;
  // Removed only once every name before it in the list is gone (the key files, and what must outlive
  // them): a removal cut short never leaves the database without its key.
  bool guarded = false;

  [[nodiscard]] bool matches(std::string_view entry) const;
};

// A name of the program's found in the directory that a pass could not remove, and why (the errno of
// the failed call; ENOTEMPTY for a directory that holds entries).
struct NameLeft {
  std::string name;
  int error = 0;
};

// What one pass of the removal found and did.
struct RemovalPass {
  // Entries that are not the program's are in the directory.
  bool others = false;
  // The program's names that could not be removed, in the list's order.
  std::vector<NameLeft> own_left;
  // Guarded names were found but not tried, since a name before them stayed.
  bool guarded_kept = false;
};

// One pass over the directory held for `dir`: from now on it is no longer given as the session
// directory (the next hold makes and checks it anew) but stays reachable through open_owned_dir.
// Lists it afresh through a descriptor of its own, and unlinks each of the program's names found, in
// the order of `own`, as a name, whatever stands there (a file, link, FIFO or socket of anyone is
// unlinked, never opened; a directory only when empty); guarded names only when no name before them
// stayed. Every other entry is left in place, and nothing found there is ever opened or emptied.
// ENOENT when nothing is held for `dir`. When the directory cannot be listed, the exact names are
// tried all the same and the listing's error is given.
// Only the first `removable` names of `own` are removed (all when it is larger than the list); the
// rest are recognised as the program's (never counted in `others`) and left: a caller removes the lock
// it holds, which is last in the list, only once the rest and the key are gone.
[[nodiscard]] Result<RemovalPass> remove_own_names(const std::string& dir, std::span<const OwnName> own,
                                                   std::size_t removable = std::size_t(-1));

// Removes the name of the directory held for `dir` from the base directory held with it, only while
// the name still names the held directory: Removed; Swapped when the name names something else by
// then (left as it is, and the held directory where it now is); NotEmpty when entries are in it
// (made since the last pass); NoBase when the directory was held without its base. ENOENT when
// nothing is held for `dir`; another failure is its OS error.
enum class DirNameRemoval { Removed, Swapped, NotEmpty, NoBase };
[[nodiscard]] Result<DirNameRemoval> remove_held_dir_name(const std::string& dir);

}  // namespace base
