// `item attachment download`, `upload` and `list`.
//
// A download opens `--output` as given (created, or an existing file
// truncated; links followed; a new file gets the umask's mode, an existing
// one keeps its own), so a regular file, /dev/stdout or a FIFO all work, and
// appends each chunk as it arrives. A failure leaves what was written so far
// and fails the command.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kivo::cli {

// The report lines of a download, before and after the item is fetched.
std::string download_header(const std::string& share_id, const std::string& item_id,
                            const std::string& attachment_id, const std::string& output);

// The attachment name of an upload: `--name` when given, else the last
// normal component of the path ("a/b/" gives "b", "a/." gives "a"); none
// for "/", "..", "x/..", "." and "" ("Could not determine a file name, use
// --name").
base::Result<std::string> attachment_name_from_path(std::optional<std::string> name, std::string_view path);

}  // namespace kivo::cli
