// The records of the `export` commands.
// (The field kinds are described in cli/commands.h.)
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/record_fields.h"
#include "cli/value_lists.h"

namespace kivo::cli {

struct ArchiveArgs {
  std::vector<std::string> vault_names;  // empty: every vault and the shared items
  bool include_attachments = false;
  bool encrypt = false;
  std::optional<std::string> password_env;  // the name of an environment variable
  std::filesystem::path output = "ostrel-kivo-archive.html";
  static constexpr auto arg_fields() {
    return arg_list(arg_field("vault_names", &ArchiveArgs::vault_names),
                    arg_field("include_attachments", &ArchiveArgs::include_attachments),
                    arg_field("encrypt", &ArchiveArgs::encrypt), arg_field("password_env", &ArchiveArgs::password_env),
                    arg_field("output", &ArchiveArgs::output));
  }
};

struct ExportCommand {
  using Archive = ArchiveArgs;
  std::variant<Archive> value;
  static constexpr auto subcommand_names = std::to_array<std::string_view>({"archive"});
};

}  // namespace kivo::cli
