// Who besides the user can change a directory, and the walk to a directory
// that checks every directory on the way the kernel resolves to it. A
// directory that another user owns or can write can have what the program
// makes or finds in it swapped for anything of the user's, so the program
// goes through none. These block: run them on the blocking pool.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace base {

// The text of the refusal of a directory that another user can write.
inline constexpr std::string_view kBaseDirWritableText =
    "{0} can be written by other users; make it writable only by you (chmod go-w {0})";

// An entry of the group database: its gid and the names it lists as
// members.
struct GroupEntry {
  gid_t gid;
  std::vector<std::string> members;
};
// An entry of the passwd database: its name, uid and primary group.
struct PasswdEntry {
  std::string name;
  uid_t uid;
  gid_t gid;
};

// Whether the group `gid` is the user's alone, `user` being the user's own
// passwd entry, over the entries of the two databases as read (each nullopt
// when it could not be read through): the primary group of `user`, listing
// no member but the user in any of the group entries with that gid (a
// second entry of the gid is the same group to the kernel), and the primary
// group of no passwd entry of another uid.
[[nodiscard]] bool is_own_group_in(gid_t gid, const PasswdEntry& user,
                                   const std::optional<std::vector<GroupEntry>>& groups,
                                   const std::optional<std::vector<PasswdEntry>>& users);

// Whether the group `gid` is the user's alone (`is_own_group_in`), over the
// user's passwd entry and the whole group and passwd databases, as the
// system's name services give them: only for the user's primary group are
// they read, once per process, the answer kept for every later call. A
// lookup of the user that fails, or a database that cannot be read
// through, says no.
[[nodiscard]] bool is_users_own_group(gid_t gid);

// Whether a user other than the user and root can add, rename or remove
// entries in the directory open at `fd` (an O_PATH descriptor will do),
// which `st` describes: not sticky (in a sticky directory nobody but an
// entry's owner can rename or remove it), and written by others; or by its
// group, unless that is the user's own (`is_users_own_group`); or by a
// named user other than the user and root, or a named group that is not the user's
// own, of its access ACL, after the ACL's mask (with an ACL the mode's group
// bits are the mask, and the owning group's own bits are in the ACL). The
// ACL is read only when the mode's group bits allow writing: without that
// the mask grants no entry write. It is read through `fd`, through
// /proc/self/fd/N for an O_PATH one (without /proc, through the directory
// opened for reading); no ACL, or a file system without them, is no entry.
// An ACL that cannot be read otherwise is its OS error: what it grants is
// not known, so the caller refuses the directory.
[[nodiscard]] Result<bool> writable_by_others(int fd, const struct stat& st);

// Whether a user other than the user and root can make a name in the
// directory open at `fd`, which `st` describes: `writable_by_others` read
// the same way, but the sticky bit excuses nothing (it keeps others from
// renaming or removing the user's entries, not from adding their own). The
// check of a directory that holds the user's secrets, not of one passed
// through.
[[nodiscard]] Result<bool> others_can_make_names(int fd, const struct stat& st);

// Whether anyone but the user may read the file open at `fd` (not an O_PATH
// descriptor), which `st` describes: any permission bit of its group or of
// others, or an entry of its access ACL for another user or for a group
// that grants reading, whatever the mask says (the group bits, which a
// chmod gives back). An ACL that cannot be read is its OS error.
[[nodiscard]] Result<bool> readable_by_others(int fd, const struct stat& st);

// Makes the directory open at `fd` (for reading) the user's alone: narrowed to
// 0700 first, which masks every entry of its access ACL, then the ACL itself
// removed (a file system without ACLs has none to remove). What another user
// could do in it before stays as it is.
[[nodiscard]] Result<void> close_dir_to_others(int fd);

// The check of a directory met on the way, open at `fd`, which `st`
// describes: refused when it belongs to neither the user nor root ("{shown}
// belongs to another user") or another user can write it ("{shown} can be
// written by other users; ..."); an ACL that cannot be read is its OS error.
[[nodiscard]] Result<void> check_dir_access(int fd, const struct stat& st, std::string_view shown);

// How `walk_checking_way` walks.
struct WayWalk {
  // Each missing directory of the path as spelled (not one of a link's
  // target) is made, 0700, inside the directory above it, which passed;
  // without it a missing one fails with ENOENT and nothing is made.
  bool make = false;
  // A link at the last part of the path is followed, as opening the path
  // would; without it, it is refused (tagged `LastPartIsLink`).
  bool follow_last = true;
  // The last directory as the refusals name it (the path as resolved when
  // empty).
  std::string_view shown;
};

// The tag of the refusal of a link at the last part of the path, when
// `WayWalk::follow_last` is not set: the caller gives the text.
struct LastPartIsLink {};
// The tag of the failure of a directory that the walk made and found not
// empty when it opened it (filled, or replaced, meanwhile): `path` is where,
// as resolved. Nothing in it was narrowed.
struct FilledWhileMade {
  std::string path;
};

// How many links a walk follows before it fails with ELOOP, as the kernel's
// own resolution does.
inline constexpr int kWayLinkLimit = 40;

// The directory at `path` (a relative one is taken from the current
// directory's own way), walked from `/` part by part, each part opened from
// the directory before it (`..` goes where the kernel takes it), every
// directory met, `/` and the last one included, passing `check_dir_access`
// through the descriptor held for it before anything is made or opened in
// it. Directories already there on the way are held for search alone
// (O_PATH: a directory the user may search but not list is no obstacle).
// A link met on the way must be the user's or root's ("{path} belongs to
// another user"); its target is walked in its place, from `/` when it is
// absolute, and the directories on its way are checked too. A directory
// made (with `make`) is opened for reading without following a link,
// checked, must still be empty ("FilledWhileMade" otherwise), and is
// narrowed to 0700. Directories on the way are named in the refusals by
// their path as resolved. The last one is given opened
// O_RDONLY|O_DIRECTORY|O_CLOEXEC. Other failures are their OS error (ELOOP
// past `kWayLinkLimit` links).
[[nodiscard]] Result<UniqueFd> walk_checking_way(const std::string& path, const WayWalk& how);

// The directory at `path` (absolute), opened O_RDONLY|O_DIRECTORY|O_CLOEXEC after every
// directory on the way the kernel resolves to it (links followed, their targets' ways
// checked too) and the directory itself passed the checks above ("{path} belongs to another
// user", "{path} can be written by other users; ..."). Nothing is made. A missing directory
// is ENOENT (an OsError). `shown` names `path` in the refusals (`path` itself when empty).
[[nodiscard]] Result<UniqueFd> open_dir_checking_way(const std::string& path, std::string_view shown = {});

}  // namespace base
