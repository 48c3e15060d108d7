// The records of the `export` commands.
// (The field kinds are described in cli/commands.h.)
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/value_lists.h"

namespace kivo::cli {

struct ArchiveArgs {
  std::vector<std::string> vault_names;  // empty: every vault and the shared items
  bool include_attachments = false;
  bool encrypt = false;
  std::optional<std::string> password_env;  // the name of an environment variable
  std::filesystem::path output = "ostrel-kivo-archive.html";
};

struct ExportCommand {
  using Archive = ArchiveArgs;
  std::variant<Archive> value;
};

}  // namespace kivo::cli
