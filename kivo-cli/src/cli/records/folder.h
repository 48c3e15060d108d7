// The records of the `folder` commands.
// (The field kinds are described in cli/commands.h.)
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cli/value_lists.h"

namespace kivo::cli {

struct FolderCommand {
  struct List {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::optional<std::string> parent_id;
    OutputFormat output = OutputFormat::Human;
  };
  struct Create {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string name;
    std::optional<std::string> parent_id;
  };
  struct Update {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string folder_id;
    std::string name;
  };
  struct Delete {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string folder_id;
  };
  struct Move {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string folder_id;
    std::optional<std::string> parent_folder_id;  // absent: the vault's root
  };
  std::variant<List, Create, Update, Delete, Move> value;
};

}  // namespace kivo::cli
