// The records of the `ssh-agent` commands.
// (The field kinds are described in cli/commands.h.)
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/record_fields.h"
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
    static constexpr auto arg_fields() {
      return arg_list(arg_field("socket_path", &Start::socket_path), vault_choice_fields<Start>(),
                      arg_field("refresh_interval", &Start::refresh_interval),
                      arg_field("create_new_identities", &Start::create_new_identities),
                      arg_field("pid_file", &Start::pid_file), arg_field("log_file", &Start::log_file));
    }
  };
  struct Stop {
    std::optional<std::filesystem::path> pid_file;
    static constexpr auto arg_fields() { return arg_list(arg_field("pid_file", &Stop::pid_file)); }
  };
  struct Status {
    std::optional<std::filesystem::path> pid_file;
    static constexpr auto arg_fields() { return arg_list(arg_field("pid_file", &Status::pid_file)); }
  };
  std::variant<Start, Stop, Status> value;
  static constexpr auto subcommand_names = std::to_array<std::string_view>({"start", "stop", "status"});
};

struct SshAgentCommand {
  struct Start {
    std::optional<std::string> socket_path;
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::uint64_t refresh_interval = 30;
    std::optional<std::string> create_new_identities;
    static constexpr auto arg_fields() {
      return arg_list(arg_field("socket_path", &Start::socket_path), vault_choice_fields<Start>(),
                      arg_field("refresh_interval", &Start::refresh_interval),
                      arg_field("create_new_identities", &Start::create_new_identities));
    }
  };
  struct Load {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    static constexpr auto arg_fields() { return arg_list(vault_choice_fields<Load>()); }
  };
  struct Debug {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::optional<std::string> item_id;
    std::optional<std::string> item_title;
    std::optional<OutputFormat> output;
    static constexpr auto arg_fields() {
      return arg_list(item_target_fields<Debug>(), arg_field("output", &Debug::output));
    }
  };
  using Daemon = SshAgentDaemonCommand;
  std::variant<Start, Load, Debug, Daemon> value;
  static constexpr auto subcommand_names = std::to_array<std::string_view>({"start", "load", "debug", "daemon"});
};

}  // namespace kivo::cli
