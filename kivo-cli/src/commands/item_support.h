// Small checks and helpers that item flows call at fixed points.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kivo/item/bulk.h"  // chunk_list
#include "kivo/shares/share.h"

namespace kivo::cli {

// Whether the share forbids viewing item contents (bit value 2 of the
// share's flags).
bool share_restricts_viewing(const Share& share);

// "Viewing the contents of this item is not allowed by policy" for such a
// share.
base::Result<void> ensure_share_allows_viewing(const Share& share);

// "Moving an item to a folder or share root in a different vault is not
// supported" unless the two identifiers have the same bytes.
base::Result<void> ensure_same_vault(std::string_view source, std::string_view destination);

// The `--name` value when given, else the path's last normal component as
// text ("a/b/" gives "b", "a/." gives "a"; bytes that are not UTF-8 become
// U+FFFD). "/", "..", "x/..", "." and "" have none: "Could not determine a
// file name, use --name".
base::Result<std::string> attachment_file_name(const std::filesystem::path& path, std::optional<std::string> name);

// The value, or an error with `message`.
template <class T>
base::Result<T> require_present(std::optional<T> value, std::string_view message) {
  if (!value) return base::fail(std::string(message));
  return std::move(*value);
}

}  // namespace kivo::cli
