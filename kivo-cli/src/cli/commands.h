// The parsed command: what the parsed command line hands to the runner.
//
// `Cli` holds one `CliCommand`, a variant with one alternative per top-level
// command in the order of the command tree; each family's records are in a
// header of their own under cli/records/, which its commands include. A command with subcommands holds
// a record whose `value` is a variant over its subcommands; a leaf holds one
// field per argument id, named by the id. Field kinds:
// - text (`std::string`): required or defaulted by the tree;
// - optional text: absent when the option was not given;
// - path (`std::filesystem::path`): bytes as given;
// - flag (`bool`): false when absent;
// - boolean option (`std::optional<bool>`): "true"/"false"; every one in the
//   tree has a default, so it is always set after parsing;
// - list (`std::vector<std::string>`): one element per value, command-line order;
// - `OutputFormat`: always set (the tree default "human"), so the user's
//   default format setting cannot change it; `std::optional<OutputFormat>`:
//   absent when not given, and the runner falls back to that setting.
// Records own their values and have no links back to the parser.
#pragma once

#include <array>
#include <string_view>
#include <variant>

#include "cli/record_fields.h"
#include "cli/records/export.h"
#include "cli/records/folder.h"
#include "cli/records/invite.h"
#include "cli/records/item.h"
#include "cli/records/offline.h"
#include "cli/records/organization.h"
#include "cli/records/secrets.h"
#include "cli/records/session.h"
#include "cli/records/share.h"
#include "cli/records/ssh_agent.h"
#include "cli/records/token.h"
#include "cli/records/update.h"
#include "cli/records/vault.h"
#include "cli/value_lists.h"

namespace kivo::cli {

struct CliCommand {
  using Agent = AgentCommand;
  using Login = LoginCommand;
  using Logout = LogoutCommand;
  using Info = InfoCommand;
  using Inject = InjectCommand;
  using Run = RunCommand;
  using Vault = VaultCommand;
  using Item = ItemCommand;
  using Folder = FolderCommand;
  using Export = ExportCommand;
  using Organization = OrganizationCommand;
  using Invite = InviteCommand;
  using Password = PasswordCommand;
  using PersonalAccessToken = PersonalAccessTokenCommand;
  using Totp = TotpCommand;
  using Share = ShareCommand;
  using User = UserCommand;
  using Session = SessionCommand;
  using SshAgent = SshAgentCommand;
  using Settings = SettingsCommand;
  using Update = UpdateCommand;
  using Support = SupportCommand;
  struct Completions {
    CompletionShellArg shell = CompletionShellArg::Bash;
    static constexpr auto arg_fields() { return arg_list(arg_field("shell", &Completions::shell)); }
  };
  std::variant<Agent, Login, Logout, Info, Inject, Run, Vault, Item, Folder, Export, Organization, Invite, Password,
               PersonalAccessToken, Totp, Share, User, Session, SshAgent, Settings, Update, Support, Completions>
      value;
  static constexpr auto subcommand_names = std::to_array<std::string_view>(
      {"agent",   "login",      "logout", "info",         "inject",    "run",      "vault",
       "item",    "folder",     "export", "organization", "invite",    "password", "personal-access-token",
       "totp",    "share",      "user",   "session",      "ssh-agent", "settings", "update",
       "support", "completions"});
};

struct Cli {
  CliCommand command;
};

// The name of the top-level command that `command` holds ("vault", "personal-access-token").
std::string_view top_level_name(const CliCommand& command);

}  // namespace kivo::cli
