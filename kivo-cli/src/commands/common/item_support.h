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

}  // namespace kivo::cli
