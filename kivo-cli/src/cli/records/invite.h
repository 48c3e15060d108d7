// The records of the `invite` commands.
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

struct InviteGroupCommand {
  struct List {
    OutputFormat output = OutputFormat::Human;
    static constexpr auto arg_fields() { return arg_list(arg_field("output", &List::output)); }
  };
  struct Accept {
    std::string invite_id;
    static constexpr auto arg_fields() { return arg_list(arg_field("invite_id", &Accept::invite_id)); }
  };
  std::variant<List, Accept> value;
  static constexpr auto subcommand_names = std::to_array<std::string_view>({"list", "accept"});
};
using GroupInviteCommand = InviteGroupCommand;

struct InviteCommand {
  struct List {
    OutputFormat output = OutputFormat::Human;
    static constexpr auto arg_fields() { return arg_list(arg_field("output", &List::output)); }
  };
  struct Accept {
    std::string invite_id;
    static constexpr auto arg_fields() { return arg_list(arg_field("invite_id", &Accept::invite_id)); }
  };
  struct Reject {
    std::string invite_id;
    static constexpr auto arg_fields() { return arg_list(arg_field("invite_id", &Reject::invite_id)); }
  };
  using Group = InviteGroupCommand;
  std::variant<List, Accept, Reject, Group> value;
  static constexpr auto subcommand_names = std::to_array<std::string_view>({"list", "accept", "reject", "group"});
};

}  // namespace kivo::cli
