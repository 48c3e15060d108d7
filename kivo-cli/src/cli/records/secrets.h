// The records of the secrets commands: `inject` and `run`.
// (The field kinds are described in cli/commands.h.)
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/value_lists.h"

namespace kivo::cli {

struct InjectCommand {
  std::string file_mode = "0600";  // the octal mode as typed
  bool force = false;
  std::optional<std::string> in_file;
  std::optional<std::string> out_file;
};

struct RunCommand {
  std::vector<std::string> env_files;
  bool no_masking = false;
  std::vector<std::string> command;  // the program and its arguments
};

}  // namespace kivo::cli
