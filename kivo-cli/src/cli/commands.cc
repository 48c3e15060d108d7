#include "cli/commands.h"

#include <array>

namespace kivo::cli {

std::string_view top_level_name(const CliCommand& command) {
  static constexpr std::array<std::string_view, std::variant_size_v<decltype(CliCommand::value)>> kNames{
      "agent",   "login",      "logout", "info",         "inject",    "run",      "vault",
      "item",    "folder",     "export", "organization", "invite",    "password", "personal-access-token",
      "totp",    "share",      "user",   "session",      "ssh-agent", "settings", "update",
      "support", "completions"};
  return kNames[command.value.index()];
}

}  // namespace kivo::cli
