#include "commands/common/item_support.h"

#include <algorithm>

#include "base/encoding.h"

namespace kivo::cli {

bool share_restricts_viewing(const Share& share) {
  // The share record lists bit value 2 of the service's flags as 1.
  return std::find(share.flags.begin(), share.flags.end(), std::uint8_t{1}) != share.flags.end();
}

base::Result<void> ensure_share_allows_viewing(const Share& share) {
  if (share_restricts_viewing(share)) return base::fail("Viewing the contents of this item is not allowed by policy");
  return {};
}

base::Result<void> ensure_same_vault(std::string_view source, std::string_view destination) {
  if (source != destination) {
    return base::fail("Moving an item to a folder or share root in a different vault is not supported");
  }
  return {};
}

}  // namespace kivo::cli
