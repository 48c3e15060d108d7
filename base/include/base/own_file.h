// The program's own files and the owner rules: what belongs to another
// user, and the opening of a regular file of the user's inside a directory
// held by descriptor, never through a link and never waited on, with the
// refusals that say why. These block: run them on the blocking pool.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace base {

// The text of the refusal of a file that belongs to another user:
// "{path} belongs to another user".
[[nodiscard]] Error foreign_file(std::string_view path);
// The text of the refusal of a regular file that has other names too (a
// hard link someone made to it), which would carry what is written there:
// "{path} has more than one link".
[[nodiscard]] Error more_than_one_link(std::string_view path);
// The text of the refusal of anything that is not a regular file at the
// name of a file of the program's own: "{path} is not a regular file".
[[nodiscard]] Error not_a_regular_file(std::string_view path);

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
    // A regular file of the user's with other names, where they were
    // refused: "{path} has more than one link".
    OtherLinks,
  };
  Kind kind;
  // Refused in a session directory held for the process: the text says
  // the way out.
  bool in_session_dir = false;
};

// Whether `open_own_file_at` takes a regular file that has other names too.
enum class OtherLinks {
  // Taken: a lock file, or a file that is only read, does to the other
  // names nothing they would see.
  Allowed,
  // Refused: what is written in place into the file would reach it under
  // every other name too, outside the directory as well.
  Refused,
};

// The refusal that `open_own_file_at` gives of what `st` describes at a name
// in the directory `dir` (`shown` naming it), in the order it looks: none
// for a regular file of the user's (with no other name, where `other_links`
// refuses them). For a descriptor looked at again after its open, such as a
// lock file before each try of its lock.
[[nodiscard]] std::optional<Error> own_file_refusal(int dir, const struct stat& st, std::string_view shown,
                                                    OtherLinks other_links);

// Opens `name` inside the directory `dir` with `flags` (O_RDONLY, O_WRONLY or
// O_RDWR, and O_CREAT with `mode` to make a missing file; O_TRUNC empties it
// only once it has passed), for a file of the program's own: it is used
// only when it is a regular file of the user's. It is never reached through
// a link and never waited on (O_NOFOLLOW, O_NONBLOCK; the descriptor given
// back blocks), and what was opened is looked at through the descriptor
// itself. A file of another user (anything of another user that is not
// root, or a regular file that is not the user's) is refused before its
// kind is looked at; then a link, then anything that is not a regular file,
// then, with `OtherLinks::Refused`, a regular file with more than one link
// (looked at before the open and through the descriptor after it, before
// anything is emptied). `shown` names the file in the refusals (tagged
// `OwnFileRefusal`), which, in a session directory held for the process
// (base/session_dir.h), end with the way out (but for a directory, which the
// way out does not remove). Other failures are the OS error (ENOENT for a missing
// file without O_CREAT).
[[nodiscard]] Result<UniqueFd> open_own_file_at(int dir, const std::string& name, int flags, unsigned mode,
                                                std::string_view shown, OtherLinks other_links = OtherLinks::Allowed);

// The refusal of a file of the session directory found to be a symbolic
// link: "{what} is a symlink, refusing to use it: {path}".
[[nodiscard]] Error link_refusal(std::string_view what, std::string_view path);
// Whether `error` (or one of its causes) is `open_own_file_at`'s refusal of
// a link.
[[nodiscard]] bool refused_as_link(const Error& error);
// `error` itself, or the link refusal of `what` at `path` when it is
// `refused_as_link` (with the way out when it was refused in a held session
// directory).
[[nodiscard]] Error naming_link(Error error, std::string_view what, std::string_view path);

}  // namespace base
