// The record of the `update` command.
// (The field kinds are described in cli/commands.h.)
#pragma once

#include <optional>
#include <string>

#include "cli/record_fields.h"
#include "cli/value_lists.h"

namespace kivo::cli {

struct UpdateCommand {
  bool yes = false;
  std::optional<std::string> set_track;
  static constexpr auto arg_fields() {
    return arg_list(arg_field("yes", &UpdateCommand::yes), arg_field("set_track", &UpdateCommand::set_track));
  }
};

}  // namespace kivo::cli
