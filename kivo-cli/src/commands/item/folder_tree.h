// The folder tree under the item lines of `item list`:
//
//   Folders:
//   ├── A
//   │   ├── A1
//   │   └── A2
//   └── B
//
// Siblings keep the order of the folder list at every level; nothing is
// sorted. A folder whose parent is not in the list is left out, with all
// that lies below it.
#pragma once

#include <span>
#include <string>

#include "base/result.h"
#include "commands/common/item_json.h"

namespace kivo::cli {

// "Folders:\n" and one line per reachable folder.
std::string format_folder_tree(std::span<const ListedFolder> folders);

// The same on standard output.
[[nodiscard]] base::Result<void> print_folder_tree(std::span<const ListedFolder> folders);

}  // namespace kivo::cli
