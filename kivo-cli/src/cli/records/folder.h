// The records of the `folder` commands.
// (The field kinds are described in cli/commands.h.)
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/record_fields.h"
#include "cli/value_lists.h"

namespace kivo::cli {

struct FolderCommand {
  struct List {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::optional<std::string> parent_id;
    OutputFormat output = OutputFormat::Human;
    static constexpr auto arg_fields() {
      return arg_list(vault_choice_fields<List>(), arg_field("parent_id", &List::parent_id),
                      arg_field("output", &List::output));
    }
  };
  struct Create {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string name;
    std::optional<std::string> parent_id;
    static constexpr auto arg_fields() {
      return arg_list(vault_choice_fields<Create>(), arg_field("name", &Create::name),
                      arg_field("parent_id", &Create::parent_id));
    }
  };
  struct Update {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string folder_id;
    std::string name;
    static constexpr auto arg_fields() {
      return arg_list(vault_choice_fields<Update>(), arg_field("folder_id", &Update::folder_id),
                      arg_field("name", &Update::name));
    }
  };
  struct Delete {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string folder_id;
    static constexpr auto arg_fields() {
      return arg_list(vault_choice_fields<Delete>(), arg_field("folder_id", &Delete::folder_id));
    }
  };
  struct Move {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string folder_id;
    std::optional<std::string> parent_folder_id;  // absent: the vault's root
    static constexpr auto arg_fields() {
      return arg_list(vault_choice_fields<Move>(), arg_field("folder_id", &Move::folder_id),
                      arg_field("parent_folder_id", &Move::parent_folder_id));
    }
  };
  std::variant<List, Create, Update, Delete, Move> value;
  static constexpr auto subcommand_names =
      std::to_array<std::string_view>({"list", "create", "update", "delete", "move"});
};

}  // namespace kivo::cli
