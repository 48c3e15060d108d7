// The session directory: made, checked and held by descriptor for the rest
// of the process, what the program opens in it reached through that
// descriptor, and the session removed through it. These block: run them on
// the blocking pool.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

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
// A directory on the way that the program has just made, found not empty
// when it opened it: something else was moved to its name.
inline constexpr std::string_view kReplacedWhileMadeText = "{} was replaced while it was being made";
// The context of a failure to make or open it.
inline constexpr std::string_view kCreatingSessionDirText = "Error creating session directory";

// The session directory at `dir` (its parent is the base directory), made
// when missing, checked and held for the rest of the process; a copy
// (close-on-exec) of the held descriptor is given.
//
// When a directory is held for `dir` and is still there (not removed since),
// a copy of it is given, whatever the path names by then. Otherwise each
// directory already there on the way to the base directory is passed
// through as the path names it, opened for search alone (O_PATH: a
// directory the user may search but not list is no obstacle); each missing
// one is made (0700) with `mkdirat` inside the one above it, opened from it
// for reading without following a link, refused when it is not empty then
// ("{path} was replaced while it was being made": something else was moved
// to its name) and narrowed to 0700 with `fchmod`. The base directory is then opened without
// following a link ("Session directory parent is a symlink, ...") and must
// belong to the user or root ("{path} belongs to another user"); `.session`
// (the last part of `dir`) is made 0700 inside it, opened without following
// a link ("Session directory is a symlink, ...", "Session directory path is
// not a directory, ..."), must be the user's own ("Session directory {} is
// not owned by the current user") and is narrowed to 0700. Both descriptors
// are held: the removal (`remove_held_session_dir`) takes the name from the
// base directory as it was checked. Other failures are the OS error under
// "Error creating session directory". `shown` is `dir` as the refusals name
// it (with its parent for the base directory), `dir` itself when empty.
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

// `dir`, the session directory, opened for work inside it by descriptor (a
// link at its own path is refused, so a directory swapped for one after a
// check cannot redirect the files made in it), and checked as
// `hold_session_dir` checks it; nothing is made. A failed open is the OS
// error under `context`.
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
// Lets the directory held for `dir` go: the next `hold_session_dir(dir)`
// makes and checks it anew.
void release_owned_dir(const std::string& dir);

// A name the program makes in the session directory: `prefix` itself when
// `exact`, else any longer name that starts with `prefix` and ends with
// `suffix` (a temporary name with a number or identifier between them).
struct OwnName {
  std::string_view prefix;
  std::string_view suffix = {};
  bool exact = true;

  [[nodiscard]] bool matches(std::string_view name) const;
};

// What the removal of the session directory left.
struct SessionDirRemoval {
  // Entries the program did not make (or could not remove) are still in
  // the directory, and the directory with them.
  bool others_left = false;
};

// Removes the program's own names from the directory held for `dir`,
// through its descriptor alone, in the order of `own` (the earliest first,
// so that a removal cut short leaves a state the program accepts): each name
// found there that one of `own` matches goes as a name, whatever stands
// there (a file, link, FIFO or socket of anyone is unlinked, never opened; a
// directory goes only when empty). Every other entry is left in place, and
// nothing found there is ever opened or emptied. Then the name of `dir` is
// removed from the base directory held with it when the directory is empty
// and the name still names it; a name swapped meanwhile for something else
// is left alone, and the directory stays where it is. The directory stays
// held for `open_owned_dir`: what the program does in it afterwards (a key
// removed after the session's files) reaches the directory removed, never
// one found again by path; the next `hold_session_dir(dir)` makes and
// checks the session directory anew. Fails only when the directory cannot be listed (its fixed names
// are removed all the same) or its own name cannot be removed for a reason
// other than a swap; ENOENT when nothing is held for `dir`.
[[nodiscard]] Result<SessionDirRemoval> remove_held_session_dir(const std::string& dir, std::span<const OwnName> own);

}  // namespace base
