// The records of the `organization` commands.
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

struct OrganizationGroupCommand {
  struct List {
    OutputFormat output = OutputFormat::Human;
    static constexpr auto arg_fields() { return arg_list(arg_field("output", &List::output)); }
  };
  std::variant<List> value;
  static constexpr auto subcommand_names = std::to_array<std::string_view>({"list"});
};

struct OrganizationCommand {
  using Group = OrganizationGroupCommand;
  struct GenerateUserReport {
    OutputFormat output = OutputFormat::Human;
    static constexpr auto arg_fields() { return arg_list(arg_field("output", &GenerateUserReport::output)); }
  };
  std::variant<Group, GenerateUserReport> value;
  static constexpr auto subcommand_names = std::to_array<std::string_view>({"group", "generate-user-report"});
};

}  // namespace kivo::cli
