// Reading a whole small file at once. These block: run them on the blocking
// pool.
#pragma once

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

// The same for `name` inside the open directory `dir`, never through a link.
[[nodiscard]] Result<SecretBytes> read_secret_file_at(int dir, const std::string& name, FileReadContext context = {});

// `dir`, the session directory, opened for work inside it by descriptor (a
// link at its own path is refused, so a directory swapped for one after a
// check cannot redirect the files made in it), and checked to belong to the
// current user. A failed open is the OS error under `context`. The caller
// closes the descriptor.
[[nodiscard]] Result<int> open_owned_dir(const std::string& dir, std::string_view context);

}  // namespace base
