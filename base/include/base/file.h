// Reading a whole small file at once: by path, from an open descriptor, or
// by name inside a directory held by descriptor (a file of the user's own,
// as base/own_file.h opens it). These block: run them on the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/own_file.h"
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
// link, without waiting; `shown` names it in a refusal, `name` when empty,
// and a file with other names too is refused where `other_links` says so); a
// refusal is under the open context.
[[nodiscard]] Result<SecretBytes> read_secret_file_at(int dir, const std::string& name, FileReadContext context = {},
                                                      std::string_view shown = {},
                                                      OtherLinks other_links = OtherLinks::Allowed);

// The whole content of `name` inside the open directory `dir`, opened as
// `open_own_file_at` opens it (`shown` names it in a refusal), or nothing
// when there is no file of that name.
[[nodiscard]] Result<std::optional<Bytes>> read_own_file_if_present_at(int dir, const std::string& name,
                                                                       FileReadContext context, std::string_view shown,
                                                                       OtherLinks other_links = OtherLinks::Allowed);

}  // namespace base
