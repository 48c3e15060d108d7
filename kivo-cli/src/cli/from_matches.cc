#include "cli/from_matches.h"

#include <utility>

namespace kivo::cli {
namespace {

using base::Result;
using Sub = std::pair<std::string, ArgMatches>;

Result<Sub> take_subcommand(ArgMatches& m) {
  auto sub = m.remove_subcommand();
  if (!sub) return base::fail(missing_subcommand_error());
  return std::move(*sub);
}

template <class T>
Result<T> required(ArgMatches& m, std::string_view id) {
  auto v = m.remove_one<T>(id);
  if (!v) return base::fail(missing_argument_error(id));
  return std::move(*v);
}

std::optional<std::string> text(ArgMatches& m, std::string_view id) { return m.remove_one<std::string>(id); }
Result<std::string> required_text(ArgMatches& m, std::string_view id) { return required<std::string>(m, id); }
Result<bool> flag(ArgMatches& m, std::string_view id) { return required<bool>(m, id); }
std::vector<std::string> list(ArgMatches& m, std::string_view id) { return m.remove_many<std::string>(id); }
std::optional<OutputFormat> output(ArgMatches& m) { return m.remove_one<OutputFormat>("output"); }
Result<OutputFormat> plain_output(ArgMatches& m) { return required<OutputFormat>(m, "output"); }

std::unexpected<base::Error> unknown(const std::string& name) { return base::fail(invalid_subcommand_error(name)); }

// ---- agent ----

Result<AgentCommand> agent_command_from_matches(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "create") {
    AgentCommand::Create c;
    c.name = KIVO_TRY(required_text(m, "name"));
    c.expiration = KIVO_TRY(required<TokenExpirationArg>(m, "expiration"));
    c.vaults = list(m, "vaults");
    return AgentCommand{c};
  }
  if (name == "list") return AgentCommand{AgentCommand::List{output(m)}};
  if (name == "delete") return AgentCommand{AgentCommand::Delete{KIVO_TRY(required_text(m, "name"))}};
  if (name == "monitor") {
    AgentCommand::Monitor c;
    c.name = text(m, "name");
    c.limit = KIVO_TRY(required<std::uint64_t>(m, "limit"));
    c.output = output(m);
    return AgentCommand{c};
  }
  if (name == "access") return AgentCommand{KIVO_TRY(parse_agent_access_args(m))};
  if (name == "renew") {
    AgentCommand::Renew c;
    c.name = KIVO_TRY(required_text(m, "name"));
    c.expiration = KIVO_TRY(required<TokenExpirationArg>(m, "expiration"));
    c.output = output(m);
    return AgentCommand{c};
  }
  if (name == "instructions") return AgentCommand{AgentCommand::Instructions{}};
  return unknown(name);
}

// ---- vault ----

Result<VaultCommand> vault_command_from_matches(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "list") return VaultCommand{VaultCommand::List{output(m)}};
  if (name == "create") return VaultCommand{VaultCommand::Create{KIVO_TRY(required_text(m, "name"))}};
  if (name == "update") {
    VaultCommand::Update c;
    c.share_id = text(m, "share_id");
    c.vault_name = text(m, "vault_name");
    c.name = KIVO_TRY(required_text(m, "name"));
    return VaultCommand{c};
  }
  if (name == "member") return VaultCommand{KIVO_TRY(vault_member_command_from_matches(m))};
  if (name == "delete") {
    VaultCommand::Delete c;
    c.share_id = text(m, "share_id");
    c.vault_name = text(m, "vault_name");
    return VaultCommand{c};
  }
  if (name == "share") {
    VaultCommand::Share c;
    c.share_id = text(m, "share_id");
    c.vault_name = text(m, "vault_name");
    c.email = text(m, "email");
    c.group_id = text(m, "group_id");
    c.group_name = text(m, "group_name");
    c.role = KIVO_TRY(required<ShareRoleArg>(m, "role"));
    return VaultCommand{c};
  }
  if (name == "transfer") {
    VaultCommand::Transfer c;
    c.share_id = text(m, "share_id");
    c.vault_name = text(m, "vault_name");
    c.member_share_id = KIVO_TRY(required_text(m, "member_share_id"));
    return VaultCommand{c};
  }
  return unknown(name);
}

// ---- folder ----

Result<FolderCommand> folder_command_from_matches(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "list") {
    FolderCommand::List c;
    c.share_id = text(m, "share_id");
    c.vault_name = text(m, "vault_name");
    c.parent_id = text(m, "parent_id");
    c.output = KIVO_TRY(plain_output(m));
    return FolderCommand{c};
  }
  if (name == "create") {
    FolderCommand::Create c;
    c.share_id = text(m, "share_id");
    c.vault_name = text(m, "vault_name");
    c.name = KIVO_TRY(required_text(m, "name"));
    c.parent_id = text(m, "parent_id");
    return FolderCommand{c};
  }
  if (name == "update") {
    FolderCommand::Update c;
    c.share_id = text(m, "share_id");
    c.vault_name = text(m, "vault_name");
    c.folder_id = KIVO_TRY(required_text(m, "folder_id"));
    c.name = KIVO_TRY(required_text(m, "name"));
    return FolderCommand{c};
  }
  if (name == "delete") {
    FolderCommand::Delete c;
    c.share_id = text(m, "share_id");
    c.vault_name = text(m, "vault_name");
    c.folder_id = KIVO_TRY(required_text(m, "folder_id"));
    return FolderCommand{c};
  }
  if (name == "move") {
    FolderCommand::Move c;
    c.share_id = text(m, "share_id");
    c.vault_name = text(m, "vault_name");
    c.folder_id = KIVO_TRY(required_text(m, "folder_id"));
    c.parent_folder_id = text(m, "parent_folder_id");
    return FolderCommand{c};
  }
  return unknown(name);
}

// ---- export, share ----

Result<ExportCommand> export_command_from_matches(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "archive") {
    ArchiveArgs a;
    a.vault_names = list(m, "vault_names");
    a.include_attachments = KIVO_TRY(flag(m, "include_attachments"));
    a.encrypt = KIVO_TRY(flag(m, "encrypt"));
    a.password_env = text(m, "password_env");
    a.output = KIVO_TRY(required<std::filesystem::path>(m, "output"));
    return ExportCommand{a};
  }
  return unknown(name);
}

Result<ShareCommand> share_command_from_matches(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "list") {
    ShareCommand::List c;
    c.only_items = m.remove_one<bool>("only_items");
    c.only_vaults = m.remove_one<bool>("only_vaults");
    c.output = KIVO_TRY(plain_output(m));
    return ShareCommand{c};
  }
  return unknown(name);
}

// ---- item create kinds ----

// The options every kind of `item create` shares but the SSH key: the
// template pair, the vault and the folder.
template <class Args>
Result<Args> create_args_from_matches(ArgMatches& m) {
  Args a;
  a.get_template = KIVO_TRY(flag(m, "get_template"));
  a.from_template = text(m, "from_template");
  a.share_id = text(m, "share_id");
  a.vault_name = text(m, "vault_name");
  a.folder_id = text(m, "folder_id");
  return a;
}

Result<LoginArgs> login_args_from_matches(ArgMatches& m) {
  LoginArgs a = KIVO_TRY(create_args_from_matches<LoginArgs>(m));
  a.title = text(m, "title");
  a.username = text(m, "username");
  a.email = text(m, "email");
  a.password = text(m, "password");
  a.generate_password = text(m, "generate_password");
  a.generate_passphrase = text(m, "generate_passphrase");
  a.url = list(m, "url");
  return a;
}

Result<NoteArgs> note_args_from_matches(ArgMatches& m) {
  NoteArgs a = KIVO_TRY(create_args_from_matches<NoteArgs>(m));
  a.title = text(m, "title");
  a.note = text(m, "note");
  return a;
}

Result<CreditCardArgs> credit_card_args_from_matches(ArgMatches& m) {
  CreditCardArgs a = KIVO_TRY(create_args_from_matches<CreditCardArgs>(m));
  a.title = text(m, "title");
  a.cardholder_name = text(m, "cardholder_name");
  a.number = text(m, "number");
  a.cvv = text(m, "cvv");
  a.expiration_date = text(m, "expiration_date");
  a.pin = text(m, "pin");
  a.note = text(m, "note");
  return a;
}

Result<WifiArgs> wifi_args_from_matches(ArgMatches& m) {
  WifiArgs a = KIVO_TRY(create_args_from_matches<WifiArgs>(m));
  a.title = text(m, "title");
  a.ssid = text(m, "ssid");
  a.password = text(m, "password");
  a.security = text(m, "security");
  a.note = text(m, "note");
  return a;
}

Result<SshKeyCommand> ssh_key_command_from_matches(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "import") {
    SshKeyCommand::Import c;
    c.private_key_file = KIVO_TRY(required<std::filesystem::path>(m, "private_key_file"));
    c.password = KIVO_TRY(flag(m, "password"));
    c.share_id = text(m, "share_id");
    c.vault_name = text(m, "vault_name");
    c.title = KIVO_TRY(required_text(m, "title"));
    c.folder_id = text(m, "folder_id");
    return SshKeyCommand{c};
  }
  if (name == "generate") {
    SshKeyCommand::Generate c;
    c.comment = text(m, "comment");
    c.key_type = KIVO_TRY(required<SshKeyType>(m, "key_type"));
    c.password = KIVO_TRY(flag(m, "password"));
    c.share_id = text(m, "share_id");
    c.vault_name = text(m, "vault_name");
    c.title = KIVO_TRY(required_text(m, "title"));
    c.folder_id = text(m, "folder_id");
    return SshKeyCommand{c};
  }
  return unknown(name);
}

Result<ItemCreateCommand> item_create_command_from_matches(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "login") return ItemCreateCommand{KIVO_TRY(login_args_from_matches(m))};
  if (name == "note") return ItemCreateCommand{KIVO_TRY(note_args_from_matches(m))};
  if (name == "credit-card") return ItemCreateCommand{KIVO_TRY(credit_card_args_from_matches(m))};
  if (name == "wifi") return ItemCreateCommand{KIVO_TRY(wifi_args_from_matches(m))};
  if (name == "custom") return ItemCreateCommand{KIVO_TRY(create_args_from_matches<CustomArgs>(m))};
  if (name == "identity") return ItemCreateCommand{KIVO_TRY(parse_template_create_args(m))};
  if (name == "ssh-key") return ItemCreateCommand{SshKeyArgs{KIVO_TRY(ssh_key_command_from_matches(m))}};
  return unknown(name);
}

Result<AliasCommand> alias_command_from_matches(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "create") {
    AliasCommand::Create c;
    c.share_id = text(m, "share_id");
    c.vault_name = text(m, "vault_name");
    c.prefix = KIVO_TRY(required_text(m, "prefix"));
    c.output = KIVO_TRY(plain_output(m));
    return AliasCommand{c};
  }
  return unknown(name);
}

template <class T>
T item_target(ArgMatches& m) {
  T c;
  c.share_id = text(m, "share_id");
  c.vault_name = text(m, "vault_name");
  c.item_id = text(m, "item_id");
  c.item_title = text(m, "item_title");
  return c;
}

template <class T>
T view_like(ArgMatches& m) {
  T c = item_target<T>(m);
  c.uri = text(m, "uri");
  c.field = text(m, "field");
  c.output = output(m);
  return c;
}

// ---- password ----

Result<PasswordGenerateCommand> password_generate_from_matches(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "random") {
    PasswordGenerateCommand::Random c;
    c.length = KIVO_TRY(required<std::uint32_t>(m, "length"));
    c.numbers = m.remove_one<bool>("numbers");
    c.uppercase_letters = m.remove_one<bool>("uppercase_letters");
    c.symbols = m.remove_one<bool>("symbols");
    c.output = KIVO_TRY(plain_output(m));
    return PasswordGenerateCommand{c};
  }
  if (name == "passphrase") {
    PasswordGenerateCommand::Passphrase c;
    c.separator = KIVO_TRY(required<WordSeparatorArg>(m, "separator"));
    c.capitalise = m.remove_one<bool>("capitalise");
    c.include_numbers = m.remove_one<bool>("include_numbers");
    c.count = KIVO_TRY(required<std::uint32_t>(m, "count"));
    c.output = KIVO_TRY(plain_output(m));
    return PasswordGenerateCommand{c};
  }
  return unknown(name);
}

Result<SshAgentCommand::Start> agent_start_fields(ArgMatches& m) {
  SshAgentCommand::Start c;
  c.socket_path = text(m, "socket_path");
  c.share_id = text(m, "share_id");
  c.vault_name = text(m, "vault_name");
  c.refresh_interval = KIVO_TRY(required<std::uint64_t>(m, "refresh_interval"));
  c.create_new_identities = text(m, "create_new_identities");
  return c;
}

Result<SshAgentDaemonCommand> ssh_agent_daemon_from_matches(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "start") {
    SshAgentCommand::Start s = KIVO_TRY(agent_start_fields(m));
    SshAgentDaemonCommand::Start c;
    c.socket_path = std::move(s.socket_path);
    c.share_id = std::move(s.share_id);
    c.vault_name = std::move(s.vault_name);
    c.refresh_interval = s.refresh_interval;
    c.create_new_identities = std::move(s.create_new_identities);
    c.pid_file = m.remove_one<std::filesystem::path>("pid_file");
    c.log_file = m.remove_one<std::filesystem::path>("log_file");
    return SshAgentDaemonCommand{c};
  }
  if (name == "stop")
    return SshAgentDaemonCommand{SshAgentDaemonCommand::Stop{m.remove_one<std::filesystem::path>("pid_file")}};
  if (name == "status") {
    return SshAgentDaemonCommand{SshAgentDaemonCommand::Status{m.remove_one<std::filesystem::path>("pid_file")}};
  }
  return unknown(name);
}

Result<SettingsUnsetCommand> settings_unset_from_matches(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "default-vault") return SettingsUnsetCommand{SettingsUnsetCommand::DefaultVault{}};
  if (name == "default-format") return SettingsUnsetCommand{SettingsUnsetCommand::DefaultFormat{}};
  return unknown(name);
}

}  // namespace

Result<AgentAccessCommand> parse_agent_access_args(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "grant") {
    AgentAccessCommand::Grant c;
    c.name = KIVO_TRY(required_text(m, "name"));
    c.share_id = text(m, "share_id");
    c.vault_name = text(m, "vault_name");
    c.item_id = text(m, "item_id");
    c.item_title = text(m, "item_title");
    c.role = KIVO_TRY(required<ShareRoleArg>(m, "role"));
    return AgentAccessCommand{c};
  }
  if (name == "revoke") {
    AgentAccessCommand::Revoke c;
    c.name = KIVO_TRY(required_text(m, "name"));
    c.share_id = KIVO_TRY(required_text(m, "share_id"));
    return AgentAccessCommand{c};
  }
  return unknown(name);
}

Result<VaultMemberCommand> vault_member_command_from_matches(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "list") {
    VaultMemberCommand::List c;
    c.share_id = text(m, "share_id");
    c.vault_name = text(m, "vault_name");
    c.output = KIVO_TRY(plain_output(m));
    return VaultMemberCommand{c};
  }
  if (name == "update") {
    VaultMemberCommand::Update c;
    c.share_id = text(m, "share_id");
    c.vault_name = text(m, "vault_name");
    c.member_share_id = KIVO_TRY(required_text(m, "member_share_id"));
    c.role = KIVO_TRY(required<ShareRoleArg>(m, "role"));
    return VaultMemberCommand{c};
  }
  if (name == "remove") {
    VaultMemberCommand::Remove c;
    c.share_id = text(m, "share_id");
    c.vault_name = text(m, "vault_name");
    c.member_share_id = KIVO_TRY(required_text(m, "member_share_id"));
    return VaultMemberCommand{c};
  }
  return unknown(name);
}

Result<ItemCommand> item_command_from_arg_matches(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "list") {
    ItemCommand::List c;
    c.share_id = text(m, "share_id");
    c.vault_name_long = text(m, "vault_name_long");
    c.vault_name_pos = text(m, "vault_name_pos");
    c.filter_type = m.remove_one<ItemTypeFilter>("filter_type");
    c.filter_state = m.remove_one<ItemStateFilter>("filter_state");
    c.sort_by = m.remove_one<ItemSortOrder>("sort_by");
    c.output = output(m);
    c.show_secrets = KIVO_TRY(flag(m, "show_secrets"));
    return ItemCommand{c};
  }
  if (name == "create") return ItemCommand{KIVO_TRY(item_create_command_from_matches(m))};
  if (name == "delete") {
    ItemCommand::Delete c;
    c.share_id = KIVO_TRY(required_text(m, "share_id"));
    c.item_id = KIVO_TRY(required_text(m, "item_id"));
    return ItemCommand{c};
  }
  if (name == "share") {
    ItemCommand::Share c;
    c.share_id = KIVO_TRY(required_text(m, "share_id"));
    c.item_id = KIVO_TRY(required_text(m, "item_id"));
    c.email = text(m, "email");
    c.group_id = text(m, "group_id");
    c.group_name = text(m, "group_name");
    c.role = KIVO_TRY(required<ShareRoleArg>(m, "role"));
    return ItemCommand{c};
  }
  if (name == "view") return ItemCommand{view_like<ItemCommand::View>(m)};
  if (name == "move") {
    ItemCommand::Move c;
    c.from_share_id = text(m, "from_share_id");
    c.from_vault_name = text(m, "from_vault_name");
    c.item_id = text(m, "item_id");
    c.item_title = text(m, "item_title");
    c.to_share_id = text(m, "to_share_id");
    c.to_vault_name = text(m, "to_vault_name");
    c.to_folder_id = text(m, "to_folder_id");
    c.to_share_root = KIVO_TRY(flag(m, "to_share_root"));
    return ItemCommand{c};
  }
  if (name == "attachment") return ItemCommand{KIVO_TRY(attachment_command_from_matches(m))};
  if (name == "alias") return ItemCommand{KIVO_TRY(alias_command_from_matches(m))};
  if (name == "member") return ItemCommand{KIVO_TRY(item_member_command_from_matches(m))};
  if (name == "totp") return ItemCommand{view_like<ItemCommand::Totp>(m)};
  if (name == "trash") return ItemCommand{item_target<ItemCommand::Trash>(m)};
  if (name == "untrash") return ItemCommand{item_target<ItemCommand::Untrash>(m)};
  if (name == "update") {
    ItemCommand::Update c = item_target<ItemCommand::Update>(m);
    c.fields = list(m, "fields");
    c.field_type = text(m, "field_type");
    return ItemCommand{c};
  }
  return unknown(name);
}

Result<AttachmentCommand> attachment_command_from_matches(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "download") {
    AttachmentCommand::Download c;
    c.share_id = KIVO_TRY(required_text(m, "share_id"));
    c.item_id = KIVO_TRY(required_text(m, "item_id"));
    c.attachment_id = KIVO_TRY(required_text(m, "attachment_id"));
    c.output = KIVO_TRY(required<std::filesystem::path>(m, "output"));
    return AttachmentCommand{c};
  }
  if (name == "upload") {
    AttachmentCommand::Upload c;
    c.share_id = text(m, "share_id");
    c.vault_name = text(m, "vault_name");
    c.item_id = text(m, "item_id");
    c.item_title = text(m, "item_title");
    c.file = KIVO_TRY(required<std::filesystem::path>(m, "file"));
    c.name = text(m, "name");
    c.concurrency = m.remove_one<std::uint32_t>("concurrency");
    return AttachmentCommand{c};
  }
  if (name == "list") {
    AttachmentCommand::List c;
    c.share_id = text(m, "share_id");
    c.vault_name = text(m, "vault_name");
    c.item_id = text(m, "item_id");
    c.item_title = text(m, "item_title");
    c.output = output(m);
    return AttachmentCommand{c};
  }
  return unknown(name);
}

Result<ItemMemberCommand> item_member_command_from_matches(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "list") {
    ItemMemberCommand::List c;
    c.share_id = KIVO_TRY(required_text(m, "share_id"));
    c.item_id = KIVO_TRY(required_text(m, "item_id"));
    c.output = KIVO_TRY(plain_output(m));
    return ItemMemberCommand{c};
  }
  if (name == "update") {
    ItemMemberCommand::Update c;
    c.share_id = KIVO_TRY(required_text(m, "share_id"));
    c.member_share_id = KIVO_TRY(required_text(m, "member_share_id"));
    c.role = KIVO_TRY(required<ShareRoleArg>(m, "role"));
    return ItemMemberCommand{c};
  }
  if (name == "remove") {
    ItemMemberCommand::Remove c;
    c.share_id = KIVO_TRY(required_text(m, "share_id"));
    c.member_share_id = KIVO_TRY(required_text(m, "member_share_id"));
    return ItemMemberCommand{c};
  }
  return unknown(name);
}

Result<IdentityArgs> parse_template_create_args(ArgMatches& m) { return create_args_from_matches<IdentityArgs>(m); }

Result<OrganizationCommand> parse_organization_args(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "group") return OrganizationCommand{KIVO_TRY(organization_group_command_from_arg_matches(m))};
  if (name == "generate-user-report") {
    return OrganizationCommand{OrganizationCommand::GenerateUserReport{KIVO_TRY(plain_output(m))}};
  }
  return unknown(name);
}

Result<OrganizationGroupCommand> organization_group_command_from_arg_matches(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "list") return OrganizationGroupCommand{OrganizationGroupCommand::List{KIVO_TRY(plain_output(m))}};
  return unknown(name);
}

Result<InviteCommand> invite_command_from_arg_matches(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "list") return InviteCommand{InviteCommand::List{KIVO_TRY(plain_output(m))}};
  if (name == "accept") return InviteCommand{InviteCommand::Accept{KIVO_TRY(required_text(m, "invite_id"))}};
  if (name == "reject") return InviteCommand{InviteCommand::Reject{KIVO_TRY(required_text(m, "invite_id"))}};
  if (name == "group") return InviteCommand{KIVO_TRY(parse_invite_args(m))};
  return unknown(name);
}

Result<InviteGroupCommand> parse_invite_args(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "list") return InviteGroupCommand{InviteGroupCommand::List{KIVO_TRY(plain_output(m))}};
  if (name == "accept") return InviteGroupCommand{InviteGroupCommand::Accept{KIVO_TRY(required_text(m, "invite_id"))}};
  return unknown(name);
}

Result<PasswordCommand> password_command_from_arg_matches(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "generate") return PasswordCommand{KIVO_TRY(password_generate_from_matches(m))};
  if (name == "score") {
    PasswordCommand::Score c;
    c.password = KIVO_TRY(required_text(m, "password"));
    c.output = KIVO_TRY(plain_output(m));
    return PasswordCommand{c};
  }
  return unknown(name);
}

Result<PersonalAccessTokenCommand> parse_personal_access_token_args(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "list") return PersonalAccessTokenCommand{PersonalAccessTokenCommand::List{output(m)}};
  if (name == "renew") {
    PersonalAccessTokenCommand::Renew c;
    c.personal_access_token_id = text(m, "personal_access_token_id");
    c.personal_access_token_name = text(m, "personal_access_token_name");
    c.expiration = KIVO_TRY(required<TokenExpirationArg>(m, "expiration"));
    c.output = output(m);
    return PersonalAccessTokenCommand{c};
  }
  if (name == "create") {
    PersonalAccessTokenCommand::Create c;
    c.name = KIVO_TRY(required_text(m, "name"));
    c.expiration = KIVO_TRY(required<TokenExpirationArg>(m, "expiration"));
    c.output = output(m);
    return PersonalAccessTokenCommand{c};
  }
  if (name == "delete") {
    return PersonalAccessTokenCommand{
        PersonalAccessTokenCommand::Delete{KIVO_TRY(required_text(m, "personal_access_token_id"))}};
  }
  if (name == "access") return PersonalAccessTokenCommand{KIVO_TRY(personal_access_token_access_from_arg_matches(m))};
  return unknown(name);
}

Result<PersonalAccessTokenAccessCommand> personal_access_token_access_from_arg_matches(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "grant") {
    PersonalAccessTokenAccessCommand::Grant c;
    c.personal_access_token_id = text(m, "personal_access_token_id");
    c.personal_access_token_name = text(m, "personal_access_token_name");
    c.share_id = text(m, "share_id");
    c.vault_name = text(m, "vault_name");
    c.item_id = text(m, "item_id");
    c.item_title = text(m, "item_title");
    c.role = KIVO_TRY(required<ShareRoleArg>(m, "role"));
    return PersonalAccessTokenAccessCommand{c};
  }
  if (name == "revoke") {
    PersonalAccessTokenAccessCommand::Revoke c;
    c.personal_access_token_id = text(m, "personal_access_token_id");
    c.personal_access_token_name = text(m, "personal_access_token_name");
    c.share_id = KIVO_TRY(required_text(m, "share_id"));
    return PersonalAccessTokenAccessCommand{c};
  }
  if (name == "list-access") {
    PersonalAccessTokenAccessCommand::ListAccess c;
    c.personal_access_token_id = text(m, "personal_access_token_id");
    c.personal_access_token_name = text(m, "personal_access_token_name");
    c.output = output(m);
    return PersonalAccessTokenAccessCommand{c};
  }
  return unknown(name);
}

Result<TotpCommand> totp_command_from_arg_matches(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "generate") {
    TotpCommand::Generate c;
    c.secret_or_uri = KIVO_TRY(required_text(m, "secret_or_uri"));
    c.output = KIVO_TRY(plain_output(m));
    return TotpCommand{c};
  }
  return unknown(name);
}

Result<UserCommand> user_command_from_arg_matches(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "info") return UserCommand{UserCommand::Info{KIVO_TRY(plain_output(m))}};
  if (name == "generate-report") return UserCommand{UserCommand::GenerateReport{KIVO_TRY(plain_output(m))}};
  return unknown(name);
}

Result<SessionCommand> session_command_from_arg_matches(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "create-lock") {
    return SessionCommand{SessionCommand::CreateLock{KIVO_TRY(required<std::uint32_t>(m, "idle_timeout"))}};
  }
  if (name == "lock") return SessionCommand{SessionCommand::Lock{}};
  if (name == "unlock") return SessionCommand{SessionCommand::Unlock{}};
  if (name == "remove-lock") return SessionCommand{SessionCommand::RemoveLock{}};
  return unknown(name);
}

Result<SshAgentCommand> ssh_agent_command_from_arg_matches(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "start") return SshAgentCommand{KIVO_TRY(agent_start_fields(m))};
  if (name == "load") {
    SshAgentCommand::Load c;
    c.share_id = text(m, "share_id");
    c.vault_name = text(m, "vault_name");
    return SshAgentCommand{c};
  }
  if (name == "debug") {
    SshAgentCommand::Debug c;
    c.share_id = text(m, "share_id");
    c.vault_name = text(m, "vault_name");
    c.item_id = text(m, "item_id");
    c.item_title = text(m, "item_title");
    c.output = output(m);
    return SshAgentCommand{c};
  }
  if (name == "daemon") return SshAgentCommand{KIVO_TRY(ssh_agent_daemon_from_matches(m))};
  return unknown(name);
}

Result<SettingsCommand> settings_command_from_arg_matches(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "view") return SettingsCommand{SettingsCommand::View{}};
  if (name == "set") return SettingsCommand{KIVO_TRY(settings_set_from_arg_matches(m))};
  if (name == "unset") return SettingsCommand{KIVO_TRY(settings_unset_from_matches(m))};
  return unknown(name);
}

Result<SettingsSetCommand> settings_set_from_arg_matches(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  if (name == "default-vault") {
    SettingsSetCommand::DefaultVault c;
    c.vault_name = text(m, "vault_name");
    c.share_id = text(m, "share_id");
    return SettingsSetCommand{c};
  }
  if (name == "default-format") {
    return SettingsSetCommand{SettingsSetCommand::DefaultFormat{KIVO_TRY(required_text(m, "format"))}};
  }
  return unknown(name);
}

Result<Cli> cli_from_arg_matches(ArgMatches& matches) {
  auto [name, m] = KIVO_TRY(take_subcommand(matches));
  auto done = [](auto variant) -> Result<Cli> { return Cli{CliCommand{std::move(variant)}}; };
  if (name == "agent") return done(KIVO_TRY(agent_command_from_matches(m)));
  if (name == "login") return done(CliCommand::Login{text(m, "pat")});
  if (name == "logout") return done(CliCommand::Logout{KIVO_TRY(flag(m, "force"))});
  if (name == "info") return done(CliCommand::Info{output(m)});
  if (name == "inject") {
    CliCommand::Inject c;
    c.file_mode = KIVO_TRY(required_text(m, "file_mode"));
    c.force = KIVO_TRY(flag(m, "force"));
    c.in_file = text(m, "in_file");
    c.out_file = text(m, "out_file");
    return done(std::move(c));
  }
  if (name == "run") {
    CliCommand::Run c;
    c.env_files = list(m, "env_files");
    c.no_masking = KIVO_TRY(flag(m, "no_masking"));
    c.command = list(m, "command");
    return done(std::move(c));
  }
  if (name == "vault") return done(KIVO_TRY(vault_command_from_matches(m)));
  if (name == "item") return done(KIVO_TRY(item_command_from_arg_matches(m)));
  if (name == "folder") return done(KIVO_TRY(folder_command_from_matches(m)));
  if (name == "export") return done(KIVO_TRY(export_command_from_matches(m)));
  if (name == "organization") return done(KIVO_TRY(parse_organization_args(m)));
  if (name == "invite") return done(KIVO_TRY(invite_command_from_arg_matches(m)));
  if (name == "password") return done(KIVO_TRY(password_command_from_arg_matches(m)));
  if (name == "personal-access-token") return done(KIVO_TRY(parse_personal_access_token_args(m)));
  if (name == "totp") return done(KIVO_TRY(totp_command_from_arg_matches(m)));
  if (name == "share") return done(KIVO_TRY(share_command_from_matches(m)));
  if (name == "user") return done(KIVO_TRY(user_command_from_arg_matches(m)));
  if (name == "session") return done(KIVO_TRY(session_command_from_arg_matches(m)));
  if (name == "ssh-agent") return done(KIVO_TRY(ssh_agent_command_from_arg_matches(m)));
  if (name == "settings") return done(KIVO_TRY(settings_command_from_arg_matches(m)));
  if (name == "update") {
    CliCommand::Update c;
    c.yes = KIVO_TRY(flag(m, "yes"));
    c.set_track = text(m, "set_track");
    return done(std::move(c));
  }
  if (name == "support") return done(CliCommand::Support{});
  if (name == "completions") return done(CliCommand::Completions{KIVO_TRY(required<CompletionShellArg>(m, "shell"))});
  return unknown(name);
}

}  // namespace kivo::cli
