// A directory tree as text, for tests that must see that code left a tree
// of the user's alone.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace base::testing {

// Everything below `path`, a line each: the entry's path relative to
// `path`, then a link's target or a regular file's content, so that any
// change to the tree shows.
inline std::string tree_of(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::string out;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    out += fs::relative(entry.path(), path).string();
    if (entry.is_symlink()) {
      out += " -> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      out += " = " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    out += "\n";
  }
  return out;
}

}  // namespace base::testing
