#include "cli/commands.h"

namespace kivo::cli {

std::string_view top_level_name(const CliCommand& command) {
  return CliCommand::subcommand_names[command.value.index()];
}

}  // namespace kivo::cli
