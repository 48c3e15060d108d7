// Reading a whole small file at once. These block: run them on the blocking
// pool.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/result.h"
#include "base/secret.h"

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

// `dir`, the session directory, opened for work inside it by descriptor (a
// link at its own path is refused, so a directory swapped for one after a
// check cannot redirect the files made in it), and checked to belong to the
// current user. A failed open is the OS error under `context`. The caller
// closes the descriptor.
//
// Once a directory is held for `dir` (`hold_owned_dir`), what is given is a
// copy of that very descriptor instead, whatever the path names by then.
[[nodiscard]] Result<int> open_owned_dir(const std::string& dir, std::string_view context);

// Holds `fd`, the session directory checked at `dir`, for the rest of the
// process: every later `open_owned_dir(dir)` gives a copy of it, so that the
// directory swapped or renamed after its check changes nothing of where the
// program's files go. Takes `fd` over; one held before for the same path is
// closed.
void hold_owned_dir(const std::string& dir, int fd);
// A copy (close-on-exec) of the descriptor held for `dir`, or -1 when none
// is held for it.
[[nodiscard]] int held_owned_dir(const std::string& dir);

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
[[nodiscard]] Result<int> open_own_file_at(int dir, const std::string& name, int flags, unsigned mode,
                                           std::string_view shown);

}  // namespace base
