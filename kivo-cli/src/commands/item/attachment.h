// `item attachment download`, `upload` and `list`.
//
// A download opens `--output` as given: a new file is created 0600, an
// existing file of the user truncated (it keeps its mode), a device or FIFO
// opened; a symbolic link is followed only to a device or FIFO (so
// /dev/stdout works) and another user's file is refused. It appends each
// chunk as it arrives. A failure leaves what was written so far and fails
// the command.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace kivo::cli {

// The report lines of a download, before and after the item is fetched.
std::string download_header(const std::string& share_id, const std::string& item_id,
                            const std::string& attachment_id, const std::string& output);

// The attachment name of an upload: `--name` when given, else the last
// normal component of the path ("a/b/" gives "b", "a/." gives "a"); none
// for "/", "..", "x/..", "." and "" ("Could not determine a file name, use
// --name").
base::Result<std::string> attachment_name_from_path(std::optional<std::string> name, std::string_view path);

// Writes one decrypted chunk whole to `fd`, wiping each piece as soon as it
// is written, and leaves `chunk` empty with its allocation kept. On failure
// the unwritten rest stays in `chunk` (wiped when it is released) and the
// error is the system's.
base::Result<void> write_chunk_wiping(int fd, base::SecretBytes& chunk);

}  // namespace kivo::cli
