// The records of the `vault` commands.
// (The field kinds are described in cli/commands.h.)
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cli/value_lists.h"

namespace kivo::cli {

struct VaultMemberCommand {
  struct List {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    OutputFormat output = OutputFormat::Human;
  };
  struct Update {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string member_share_id;
    ShareRoleArg role = ShareRoleArg::Viewer;
  };
  struct Remove {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string member_share_id;
  };
  std::variant<List, Update, Remove> value;
};

struct VaultCommand {
  struct List {
    std::optional<OutputFormat> output;
  };
  struct Create {
    std::string name;
  };
  struct Update {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string name;
  };
  using Member = VaultMemberCommand;
  struct Delete {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
  };
  struct Share {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::optional<std::string> email;
    std::optional<std::string> group_id;
    std::optional<std::string> group_name;
    ShareRoleArg role = ShareRoleArg::Viewer;
  };
  struct Transfer {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string member_share_id;
  };
  std::variant<List, Create, Update, Member, Delete, Share, Transfer> value;
};

}  // namespace kivo::cli
