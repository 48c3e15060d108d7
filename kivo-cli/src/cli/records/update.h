// The record of the `update` command.
// (The field kinds are described in cli/commands.h.)
#pragma once

#include <optional>
#include <string>

#include "cli/value_lists.h"

namespace kivo::cli {

struct UpdateCommand {
  bool yes = false;
  std::optional<std::string> set_track;
};

}  // namespace kivo::cli
