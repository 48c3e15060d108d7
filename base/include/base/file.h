// The program's files: reading a whole small file at once, opening a file of
// the user's own inside a directory held by descriptor, and the session
// directory itself, made, checked and held by descriptor for the rest of the
// process, and removed through that descriptor. These block: run them on the
// blocking pool.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/result.h"
#include "base/secret.h"
#include "base/unique_fd.h"

namespace base {

// The contexts a read wraps around the OS error: `open` when the file cannot
// be opened, `read` when reading it fails. An empty text adds no context.
struct FileReadContext {
  std::string_view open;
  std::string_view read;
};

// Whether a link at the path itself is followed, or refused (opening fails
// with ELOOP).
enum class FileLinks { Follow, Refuse };

// The whole content.
[[nodiscard]] Result<Bytes> read_whole_file(const std::string& path, FileReadContext context = {},
                                            FileLinks links = FileLinks::Follow);

// The whole content, or nothing when there is no file at `path` (opening fails
// with ENOENT, as for a link to nowhere).
[[nodiscard]] Result<std::optional<Bytes>> read_file_if_present(const std::string& path, FileReadContext context = {});

// The whole content as text, which must be UTF-8: otherwise the error is
// "stream did not contain valid UTF-8" (under the read context).
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";
[[nodiscard]] Result<std::string> read_text_file(const std::string& path, FileReadContext context = {});
// The same for an open descriptor (standard input), read to its end and left
// open.
[[nodiscard]] Result<std::string> read_text_to_end(int fd, std::string_view read_context = {});
// The whole content of an open descriptor (a file opened relative to a
// directory's), read to its end and left open.
[[nodiscard]] Result<Bytes> read_bytes_to_end(int fd, std::string_view read_context = {});

// The whole content in a zeroizing buffer, for files that hold secrets; the
// read buffer is wiped too.
[[nodiscard]] Result<SecretBytes> read_secret_file(const std::string& path, FileReadContext context = {},
                                                   FileLinks links = FileLinks::Follow);

// The same for `name` inside the open directory `dir`, opened as
// `open_own_file_at` opens it (a regular file of the user's, never through a
// link, without waiting; `shown` names it in a refusal, `name` when empty); a
// refusal is under the open context.
[[nodiscard]] Result<SecretBytes> read_secret_file_at(int dir, const std::string& name, FileReadContext context = {},
                                                      std::string_view shown = {});

// The whole content of `name` inside the open directory `dir`, opened as
// `open_own_file_at` opens it (`shown` names it in a refusal), or nothing
// when there is no file of that name.
[[nodiscard]] Result<std::optional<Bytes>> read_own_file_if_present_at(int dir, const std::string& name,
                                                                       FileReadContext context, std::string_view shown);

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

// The path under /proc that names the open descriptor `fd`
// ("/proc/self/fd/N"), and whether /proc names it there at all (it may not
// be mounted, or something else may stand in its place).
[[nodiscard]] std::string proc_path_of(int fd);
[[nodiscard]] bool proc_names(int fd);

// The text of the refusal of a file that belongs to another user:
// "{path} belongs to another user".
[[nodiscard]] Error foreign_file(std::string_view path);

// Whether what `st` describes belongs to the user or to root.
[[nodiscard]] bool owned_by_user_or_root(const struct stat& st);
// Whether what `st` describes is someone else's to keep: a regular file
// that is not the user's, or anything else (a directory, device, FIFO,
// socket, link) that belongs neither to the user nor to root.
[[nodiscard]] bool belongs_to_another_user(const struct stat& st);

// Why `open_own_file_at` refused what it found: the tag of its refusals.
struct OwnFileRefusal {
  enum class Kind {
    // Another user's: "{path} belongs to another user".
    Foreign,
    // A symbolic link (of the user's or root's): the text of ELOOP.
    Link,
    // Anything else that is not a regular file: "{path} is not a regular file".
    NotRegular,
  };
  Kind kind;
};

// Opens `name` inside the directory `dir` with `flags` (O_RDONLY, O_WRONLY or
// O_RDWR, and O_CREAT with `mode` to make a missing file; O_TRUNC empties it
// only once it has passed), for a file of the program's own: it is used
// only when it is a regular file of the user's. It is never reached through
// a link and never waited on (O_NOFOLLOW, O_NONBLOCK; the descriptor given
// back blocks), and what was opened is looked at through the descriptor
// itself. A file of another user (anything of another user that is not
// root, or a regular file that is not the user's) is refused before its
// kind is looked at; then a link, then anything that is not a regular file.
// `shown` names the file in the refusals (tagged `OwnFileRefusal`). Other
// failures are the OS error (ENOENT for a missing file without O_CREAT).
[[nodiscard]] Result<UniqueFd> open_own_file_at(int dir, const std::string& name, int flags, unsigned mode,
                                                std::string_view shown);

// The refusal of a file of the session directory found to be a symbolic
// link: "{what} is a symlink, refusing to use it: {path}".
[[nodiscard]] Error link_refusal(std::string_view what, std::string_view path);
// Whether `error` (or one of its causes) is `open_own_file_at`'s refusal of
// a link.
[[nodiscard]] bool refused_as_link(const Error& error);
// `error` itself, or the link refusal of `what` at `path` when it is
// `refused_as_link`.
[[nodiscard]] Error naming_link(Error error, std::string_view what, std::string_view path);

// A descriptor for reading what `fd` holds (an O_PATH descriptor, looked at
// already), opened anew through /proc with `flags` added: a file held
// without being opened is read only as what was looked at. Without /proc to
// name `fd` it fails "{path} cannot be read without /proc".
[[nodiscard]] Result<UniqueFd> reopen_for_reading(int fd, std::string_view path, int flags = 0);

}  // namespace base
