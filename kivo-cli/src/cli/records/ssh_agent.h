// The records of the `ssh-agent` commands.
// (The field kinds are described in cli/commands.h.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/value_lists.h"

namespace kivo::cli {

struct SshAgentDaemonCommand {
  struct Start {
    std::optional<std::string> socket_path;
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::uint64_t refresh_interval = 30;               // seconds
    std::optional<std::string> create_new_identities;  // a vault name or a share id
    std::optional<std::filesystem::path> pid_file;
    std::optional<std::filesystem::path> log_file;
  };
  struct Stop {
    std::optional<std::filesystem::path> pid_file;
  };
  struct Status {
    std::optional<std::filesystem::path> pid_file;
  };
  std::variant<Start, Stop, Status> value;
};

struct SshAgentCommand {
  struct Start {
    std::optional<std::string> socket_path;
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::uint64_t refresh_interval = 30;
    std::optional<std::string> create_new_identities;
  };
  struct Load {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
  };
  struct Debug {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::optional<std::string> item_id;
    std::optional<std::string> item_title;
    std::optional<OutputFormat> output;
  };
  using Daemon = SshAgentDaemonCommand;
  std::variant<Start, Load, Debug, Daemon> value;
};

}  // namespace kivo::cli
