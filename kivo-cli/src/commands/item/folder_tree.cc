#include "commands/item/folder_tree.h"

#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/output.h"
#include "base/process.h"
#include "base/shown.h"

namespace kivo::cli {

namespace {

constexpr std::string_view kBranch = "├── ";
constexpr std::string_view kLastBranch = "└── ";
constexpr std::string_view kIndent = "│   ";
constexpr std::string_view kLastIndent = "    ";

}  // namespace

std::string format_folder_tree(std::span<const ListedFolder> folders) {
  // Children by parent, top level under the absent key, each in list order.
  std::map<std::optional<std::string>, std::vector<const ListedFolder*>> children;
  for (const ListedFolder& f : folders) children[f.parent_id].push_back(&f);

  std::string out = "Folders:\n";
  // Depth first with an explicit stack, so that a deep chain of folders
  // cannot exhaust the call stack.
  struct Pending {
    const ListedFolder* folder;
    std::string prefix;
    bool last;
  };
  std::vector<Pending> stack;
  // Folder identifiers that repeat could link a folder below itself; each
  // folder of the list is printed once at most, so such a list still ends.
  std::set<const ListedFolder*> printed;
  auto push_children = [&](const std::optional<std::string>& parent, const std::string& prefix) {
    auto it = children.find(parent);
    if (it == children.end()) return;
    const auto& list = it->second;
    for (std::size_t i = list.size(); i-- > 0;) stack.push_back({list[i], prefix, i + 1 == list.size()});
  };
  push_children(std::nullopt, "");
  while (!stack.empty()) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    if (!printed.insert(p.folder).second) continue;
    out += p.prefix;
    out += p.last ? kLastBranch : kBranch;
    out += base::format_shown("{}\n", p.folder->name);
    push_children(p.folder->folder_id, p.prefix + std::string(p.last ? kLastIndent : kIndent));
  }
  return out;
}

base::Result<void> print_folder_tree(std::span<const ListedFolder> folders) {
  return base::write_stdout(format_folder_tree(folders));
}

}  // namespace kivo::cli
