// The records of the secrets commands: `inject` and `run`.
// (The field kinds are described in cli/commands.h.)
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/record_fields.h"
#include "cli/value_lists.h"

namespace kivo::cli {

struct InjectCommand {
  std::string file_mode = "0600";  // the octal mode as typed
  bool force = false;
  std::optional<std::string> in_file;
  std::optional<std::string> out_file;
  static constexpr auto arg_fields() {
    return arg_list(arg_field("file_mode", &InjectCommand::file_mode), arg_field("force", &InjectCommand::force),
                    arg_field("in_file", &InjectCommand::in_file), arg_field("out_file", &InjectCommand::out_file));
  }
};

struct RunCommand {
  std::vector<std::string> env_files;
  bool no_masking = false;
  std::vector<std::string> command;  // the program and its arguments
  static constexpr auto arg_fields() {
    return arg_list(arg_field("env_files", &RunCommand::env_files), arg_field("no_masking", &RunCommand::no_masking),
                    arg_field("command", &RunCommand::command));
  }
};

}  // namespace kivo::cli
