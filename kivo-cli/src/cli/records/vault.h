// The records of the `vault` commands.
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

struct VaultMemberCommand {
  struct List {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    OutputFormat output = OutputFormat::Human;
    static constexpr auto arg_fields() {
      return arg_list(vault_choice_fields<List>(), arg_field("output", &List::output));
    }
  };
  struct Update {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string member_share_id;
    ShareRoleArg role = ShareRoleArg::Viewer;
    static constexpr auto arg_fields() {
      return arg_list(vault_choice_fields<Update>(), arg_field("member_share_id", &Update::member_share_id),
                      arg_field("role", &Update::role));
    }
  };
  struct Remove {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string member_share_id;
    static constexpr auto arg_fields() {
      return arg_list(vault_choice_fields<Remove>(), arg_field("member_share_id", &Remove::member_share_id));
    }
  };
  std::variant<List, Update, Remove> value;
  static constexpr auto subcommand_names = std::to_array<std::string_view>({"list", "update", "remove"});
};

struct VaultCommand {
  struct List {
    std::optional<OutputFormat> output;
    static constexpr auto arg_fields() { return arg_list(arg_field("output", &List::output)); }
  };
  struct Create {
    std::string name;
    static constexpr auto arg_fields() { return arg_list(arg_field("name", &Create::name)); }
  };
  struct Update {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string name;
    static constexpr auto arg_fields() {
      return arg_list(vault_choice_fields<Update>(), arg_field("name", &Update::name));
    }
  };
  using Member = VaultMemberCommand;
  struct Delete {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    static constexpr auto arg_fields() { return arg_list(vault_choice_fields<Delete>()); }
  };
  struct Share {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::optional<std::string> email;
    std::optional<std::string> group_id;
    std::optional<std::string> group_name;
    ShareRoleArg role = ShareRoleArg::Viewer;
    static constexpr auto arg_fields() { return arg_list(vault_choice_fields<Share>(), share_with_fields<Share>()); }
  };
  struct Transfer {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string member_share_id;
    static constexpr auto arg_fields() {
      return arg_list(vault_choice_fields<Transfer>(), arg_field("member_share_id", &Transfer::member_share_id));
    }
  };
  std::variant<List, Create, Update, Member, Delete, Share, Transfer> value;
  static constexpr auto subcommand_names =
      std::to_array<std::string_view>({"list", "create", "update", "member", "delete", "share", "transfer"});
};

}  // namespace kivo::cli
