// The command tree of kivo-cli: every command, subcommand and argument.
//
// `build_cli_command` creates the top-level command and lets
// `build_command_tree` append the 23 top-level commands in their fixed order;
// the companion builders below append the subtrees of single commands. Every
// builder takes a command and returns it with its content appended, and none
// can fail. Each argument's id is the name of the record field that receives
// its value (commands.h).
#pragma once

#include "cli/args.h"

namespace kivo::cli {

inline constexpr std::string_view kCliName = "Ostrel Kivo CLI";
inline constexpr std::string_view kCliAbout = "A CLI tool for Ostrel Kivo";
inline constexpr std::string_view kCliVersion = "2.8.1 (9dde098)";

// True unless OSTREL_KIVO_EXPERIMENTAL_FEATURES is exactly "on" (case-sensitive,
// untrimmed); a value that is not valid UTF-8 counts as not "on".
bool experimental_commands_hidden();

// The complete definition of the command line. Reads the environment once,
// through `experimental_commands_hidden`.
Command build_cli_command();

Command build_command_tree(Command top);

Command vault_command_args(Command vault);
Command vault_member_command_args(Command member);
Command ssh_agent_command_args(Command ssh_agent);
Command folder_command_args(Command folder);

Command add_item_subcommands(Command item);
Command item_create_command(Command create);
Command login_create_args(Command login);
Command credit_card_create_args(Command credit_card);
Command identity_create_args(Command identity);
Command ssh_key_command_args(Command ssh_key);
Command attachment_command_args(Command attachment);
Command item_member_command_args(Command member);

Command organization_command(Command organization);
Command invite_command(Command invite_group);
Command personal_access_token_command(Command pat);
Command personal_access_token_access_command(Command access);
Command agent_access_command(Command access);
Command totp_generate_command(Command totp);
Command settings_set_default_vault_command(Command set);

}  // namespace kivo::cli
