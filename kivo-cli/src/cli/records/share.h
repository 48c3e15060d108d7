// The records of the `share` commands.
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

struct ShareCommand {
  struct List {
    std::optional<bool> only_items;
    std::optional<bool> only_vaults;
    OutputFormat output = OutputFormat::Human;
    static constexpr auto arg_fields() {
      return arg_list(arg_field("only_items", &List::only_items), arg_field("only_vaults", &List::only_vaults),
                      arg_field("output", &List::output));
    }
  };
  std::variant<List> value;
  static constexpr auto subcommand_names = std::to_array<std::string_view>({"list"});
};

}  // namespace kivo::cli
