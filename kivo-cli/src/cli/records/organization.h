// The records of the `organization` commands.
// (The field kinds are described in cli/commands.h.)
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cli/value_lists.h"

namespace kivo::cli {

struct OrganizationGroupCommand {
  struct List {
    OutputFormat output = OutputFormat::Human;
  };
  std::variant<List> value;
};

struct OrganizationCommand {
  using Group = OrganizationGroupCommand;
  struct GenerateUserReport {
    OutputFormat output = OutputFormat::Human;
  };
  std::variant<Group, GenerateUserReport> value;
};

}  // namespace kivo::cli
