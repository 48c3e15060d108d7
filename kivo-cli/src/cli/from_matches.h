// Conversion of parsed matches into the command records.
//
// Every conversion follows the same steps at every level: take the chosen
// subcommand out of the matches ("a subcommand is required but one was not
// provided" when there is none), compare its name exactly with the names of
// the level ("the subcommand '{}' wasn't recognized"), and read the fields
// of the chosen variant in declaration order, taking each value out by its
// id. A required field that is absent fails with "the following required
// argument was not provided: {id}"; the first such field ends the
// conversion. Errors carry the `CliError` tag with their kind. A value whose
// type differs from the record's is a fault of the program (`ArgMismatch`).
#pragma once

#include "base/result.h"
#include "cli/args.h"
#include "cli/commands.h"

namespace kivo::cli {

base::Result<Cli> cli_from_arg_matches(ArgMatches& matches);

base::Result<AgentAccessCommand> parse_agent_access_args(ArgMatches& matches);
base::Result<VaultMemberCommand> vault_member_command_from_matches(ArgMatches& matches);
base::Result<ItemCommand> item_command_from_arg_matches(ArgMatches& matches);
base::Result<AttachmentCommand> attachment_command_from_matches(ArgMatches& matches);
base::Result<ItemMemberCommand> item_member_command_from_matches(ArgMatches& matches);
base::Result<IdentityArgs> parse_template_create_args(ArgMatches& matches);
base::Result<OrganizationCommand> parse_organization_args(ArgMatches& matches);
base::Result<OrganizationGroupCommand> organization_group_command_from_arg_matches(ArgMatches& matches);
base::Result<InviteCommand> invite_command_from_arg_matches(ArgMatches& matches);
base::Result<InviteGroupCommand> parse_invite_args(ArgMatches& matches);
base::Result<PasswordCommand> password_command_from_arg_matches(ArgMatches& matches);
base::Result<PersonalAccessTokenCommand> parse_personal_access_token_args(ArgMatches& matches);
base::Result<PersonalAccessTokenAccessCommand> personal_access_token_access_from_arg_matches(ArgMatches& matches);
base::Result<TotpCommand> totp_command_from_arg_matches(ArgMatches& matches);
base::Result<UserCommand> user_command_from_arg_matches(ArgMatches& matches);
base::Result<SessionCommand> session_command_from_arg_matches(ArgMatches& matches);
base::Result<SshAgentCommand> ssh_agent_command_from_arg_matches(ArgMatches& matches);
base::Result<SettingsCommand> settings_command_from_arg_matches(ArgMatches& matches);
base::Result<SettingsSetCommand> settings_set_from_arg_matches(ArgMatches& matches);

}  // namespace kivo::cli
