// The records of the session commands: `login`, `logout`, `session`, `info`, `user` and `settings`.
// (The field kinds are described in cli/commands.h.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cli/value_lists.h"

namespace kivo::cli {

struct LoginCommand {
  std::optional<std::string> pat;  // a personal access token
};

struct LogoutCommand {
  bool force = false;
};

struct SessionCommand {
  struct CreateLock {
    std::uint32_t idle_timeout = 300;  // seconds; the 30..900 range is the handler's
  };
  struct Lock {};
  struct Unlock {};
  struct RemoveLock {};
  std::variant<CreateLock, Lock, Unlock, RemoveLock> value;
};

struct InfoCommand {
  std::optional<OutputFormat> output;
};

struct UserCommand {
  struct Info {
    OutputFormat output = OutputFormat::Human;
  };
  // The deprecated form of `organization generate-user-report`.
  struct GenerateReport {
    OutputFormat output = OutputFormat::Human;
  };
  std::variant<Info, GenerateReport> value;
};

struct SettingsSetCommand {
  struct DefaultVault {
    std::optional<std::string> vault_name;
    std::optional<std::string> share_id;
  };
  struct DefaultFormat {
    std::string format;  // free text, checked by the settings runner
  };
  std::variant<DefaultVault, DefaultFormat> value;
};

struct SettingsUnsetCommand {
  struct DefaultVault {};
  struct DefaultFormat {};
  std::variant<DefaultVault, DefaultFormat> value;
};

struct SettingsCommand {
  struct View {};
  using Set = SettingsSetCommand;
  using Unset = SettingsUnsetCommand;
  std::variant<View, Set, Unset> value;
};

}  // namespace kivo::cli
