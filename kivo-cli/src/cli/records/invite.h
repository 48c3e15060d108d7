// The records of the `invite` commands.
// (The field kinds are described in cli/commands.h.)
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cli/value_lists.h"

namespace kivo::cli {

struct InviteGroupCommand {
  struct List {
    OutputFormat output = OutputFormat::Human;
  };
  struct Accept {
    std::string invite_id;
  };
  std::variant<List, Accept> value;
};
using GroupInviteCommand = InviteGroupCommand;

struct InviteCommand {
  struct List {
    OutputFormat output = OutputFormat::Human;
  };
  struct Accept {
    std::string invite_id;
  };
  struct Reject {
    std::string invite_id;
  };
  using Group = InviteGroupCommand;
  std::variant<List, Accept, Reject, Group> value;
};

}  // namespace kivo::cli
