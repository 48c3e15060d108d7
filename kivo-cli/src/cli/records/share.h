// The records of the `share` commands.
// (The field kinds are described in cli/commands.h.)
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cli/value_lists.h"

namespace kivo::cli {

struct ShareCommand {
  struct List {
    std::optional<bool> only_items;
    std::optional<bool> only_vaults;
    OutputFormat output = OutputFormat::Human;
  };
  std::variant<List> value;
};

}  // namespace kivo::cli
