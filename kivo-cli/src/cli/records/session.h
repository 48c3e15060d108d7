// The records of the session commands: `login`, `logout`, `session`, `info`, `user` and `settings`.
// (The field kinds are described in cli/commands.h.)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/record_fields.h"
#include "cli/value_lists.h"

namespace kivo::cli {

struct LoginCommand {
  std::optional<std::string> pat;  // a personal access token
  static constexpr auto arg_fields() { return arg_list(arg_field("pat", &LoginCommand::pat)); }
};

struct LogoutCommand {
  bool force = false;
  static constexpr auto arg_fields() { return arg_list(arg_field("force", &LogoutCommand::force)); }
};

struct SessionCommand {
  struct CreateLock {
    std::uint32_t idle_timeout = 300;  // seconds; the 30..900 range is the handler's
    static constexpr auto arg_fields() { return arg_list(arg_field("idle_timeout", &CreateLock::idle_timeout)); }
  };
  struct Lock {};
  struct Unlock {};
  struct RemoveLock {};
  std::variant<CreateLock, Lock, Unlock, RemoveLock> value;
  static constexpr auto subcommand_names =
      std::to_array<std::string_view>({"create-lock", "lock", "unlock", "remove-lock"});
};

struct InfoCommand {
  std::optional<OutputFormat> output;
  static constexpr auto arg_fields() { return arg_list(arg_field("output", &InfoCommand::output)); }
};

struct UserCommand {
  struct Info {
    OutputFormat output = OutputFormat::Human;
    static constexpr auto arg_fields() { return arg_list(arg_field("output", &Info::output)); }
  };
  // The deprecated form of `organization generate-user-report`.
  struct GenerateReport {
    OutputFormat output = OutputFormat::Human;
    static constexpr auto arg_fields() { return arg_list(arg_field("output", &GenerateReport::output)); }
  };
  std::variant<Info, GenerateReport> value;
  static constexpr auto subcommand_names = std::to_array<std::string_view>({"info", "generate-report"});
};

struct SettingsSetCommand {
  struct DefaultVault {
    std::optional<std::string> vault_name;
    std::optional<std::string> share_id;
    static constexpr auto arg_fields() {
      return arg_list(arg_field("vault_name", &DefaultVault::vault_name),
                      arg_field("share_id", &DefaultVault::share_id));
    }
  };
  struct DefaultFormat {
    std::string format;  // free text, checked by the settings runner
    static constexpr auto arg_fields() { return arg_list(arg_field("format", &DefaultFormat::format)); }
  };
  std::variant<DefaultVault, DefaultFormat> value;
  static constexpr auto subcommand_names = std::to_array<std::string_view>({"default-vault", "default-format"});
};

struct SettingsUnsetCommand {
  struct DefaultVault {};
  struct DefaultFormat {};
  std::variant<DefaultVault, DefaultFormat> value;
  static constexpr auto subcommand_names = std::to_array<std::string_view>({"default-vault", "default-format"});
};

struct SettingsCommand {
  struct View {};
  using Set = SettingsSetCommand;
  using Unset = SettingsUnsetCommand;
  std::variant<View, Set, Unset> value;
  static constexpr auto subcommand_names = std::to_array<std::string_view>({"view", "set", "unset"});
};

}  // namespace kivo::cli
