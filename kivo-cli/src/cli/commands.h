// The typed command records: what the parsed command line hands to the runner.
//
// `Cli` holds one `CliCommand`, a variant with one alternative per top-level
// command in the order of the command tree. A command with subcommands holds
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

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/value_lists.h"

namespace kivo::cli {

// ---- agent ----

struct AgentAccessCommand {
  struct Grant {
    std::string name;
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::optional<std::string> item_id;
    std::optional<std::string> item_title;
    ShareRoleArg role = ShareRoleArg::Viewer;
  };
  struct Revoke {
    std::string name;
    std::string share_id;
  };
  std::variant<Grant, Revoke> value;
};

struct AgentCommand {
  struct Create {
    std::string name;
    TokenExpirationArg expiration = TokenExpirationArg::OneHour;
    std::vector<std::string> vaults;
  };
  struct List {
    std::optional<OutputFormat> output;
  };
  struct Delete {
    std::string name;
  };
  struct Monitor {
    std::optional<std::string> name;
    std::uint64_t limit = 100;
    std::optional<OutputFormat> output;
  };
  using Access = AgentAccessCommand;
  struct Renew {
    std::string name;
    TokenExpirationArg expiration = TokenExpirationArg::OneHour;
    std::optional<OutputFormat> output;
  };
  struct Instructions {};
  std::variant<Create, List, Delete, Monitor, Access, Renew, Instructions> value;
};

// ---- vault ----

struct VaultMemberCommand {
  struct List {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    OutputFormat output = OutputFormat::Human;
  };
  struct Update {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string member_share_id;
    ShareRoleArg role = ShareRoleArg::Viewer;
  };
  struct Remove {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string member_share_id;
  };
  std::variant<List, Update, Remove> value;
};

struct VaultCommand {
  struct List {
    std::optional<OutputFormat> output;
  };
  struct Create {
    std::string name;
  };
  struct Update {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string name;
  };
  using Member = VaultMemberCommand;
  struct Delete {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
  };
  struct Share {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::optional<std::string> email;
    std::optional<std::string> group_id;
    std::optional<std::string> group_name;
    ShareRoleArg role = ShareRoleArg::Viewer;
  };
  struct Transfer {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string member_share_id;
  };
  std::variant<List, Create, Update, Member, Delete, Share, Transfer> value;
};

// ---- item ----

struct AttachmentCommand {
  struct Download {
    std::string share_id;
    std::string item_id;
    std::string attachment_id;
    std::filesystem::path output;
  };
  struct Upload {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::optional<std::string> item_id;
    std::optional<std::string> item_title;
    std::filesystem::path file;
    std::optional<std::string> name;
    std::optional<std::uint32_t> concurrency;  // at least 1 when given
  };
  struct List {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::optional<std::string> item_id;
    std::optional<std::string> item_title;
    std::optional<OutputFormat> output;
  };
  std::variant<Download, Upload, List> value;
};

struct ItemMemberCommand {
  struct List {
    std::string share_id;
    std::string item_id;
    OutputFormat output = OutputFormat::Human;
  };
  struct Update {
    std::string share_id;
    std::string member_share_id;
    ShareRoleArg role = ShareRoleArg::Viewer;
  };
  struct Remove {
    std::string share_id;
    std::string member_share_id;
  };
  std::variant<List, Update, Remove> value;
};

struct AliasCommand {
  struct Create {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string prefix;
    OutputFormat output = OutputFormat::Human;
  };
  std::variant<Create> value;
};
using ItemAliasCommand = AliasCommand;

// `generate_password` and `generate_passphrase`: absent when the option is
// not given, empty when it is given without a value, else the attached text.
struct LoginArgs {
  bool get_template = false;
  std::optional<std::string> from_template;
  std::optional<std::string> share_id;
  std::optional<std::string> vault_name;
  std::optional<std::string> title;
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::optional<std::string> password;
  std::optional<std::string> generate_password;
  std::optional<std::string> generate_passphrase;
  std::vector<std::string> url;
  std::optional<std::string> folder_id;
};

struct NoteArgs {
  bool get_template = false;
  std::optional<std::string> from_template;
  std::optional<std::string> share_id;
  std::optional<std::string> vault_name;
  std::optional<std::string> title;
  std::optional<std::string> note;
  std::optional<std::string> folder_id;
};

struct CreditCardArgs {
  bool get_template = false;
  std::optional<std::string> from_template;
  std::optional<std::string> share_id;
  std::optional<std::string> vault_name;
  std::optional<std::string> title;
  std::optional<std::string> cardholder_name;
  std::optional<std::string> number;
  std::optional<std::string> cvv;
  std::optional<std::string> expiration_date;
  std::optional<std::string> pin;
  std::optional<std::string> note;
  std::optional<std::string> folder_id;
};

struct WifiArgs {
  bool get_template = false;
  std::optional<std::string> from_template;
  std::optional<std::string> share_id;
  std::optional<std::string> vault_name;
  std::optional<std::string> title;
  std::optional<std::string> ssid;
  std::optional<std::string> password;
  std::optional<std::string> security;  // as typed; checked when the item is built
  std::optional<std::string> note;
  std::optional<std::string> folder_id;
};

struct CustomArgs {
  bool get_template = false;
  std::optional<std::string> from_template;
  std::optional<std::string> share_id;
  std::optional<std::string> vault_name;
  std::optional<std::string> folder_id;
};

struct IdentityArgs {
  bool get_template = false;
  std::optional<std::string> from_template;
  std::optional<std::string> share_id;
  std::optional<std::string> vault_name;
  std::optional<std::string> folder_id;
};

struct SshKeyCommand {
  struct Import {
    std::filesystem::path private_key_file;
    bool password = false;  // protect the key with a passphrase
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string title;
    std::optional<std::string> folder_id;
  };
  struct Generate {
    std::optional<std::string> comment;
    SshKeyType key_type = SshKeyType::Ed25519;
    bool password = false;
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string title;
    std::optional<std::string> folder_id;
  };
  std::variant<Import, Generate> value;
};
using SshKeyCreateCommand = SshKeyCommand;

struct SshKeyArgs {
  SshKeyCommand command;
};

struct ItemCreateCommand {
  using Login = LoginArgs;
  using Note = NoteArgs;
  using CreditCard = CreditCardArgs;
  using Wifi = WifiArgs;
  using Custom = CustomArgs;
  using Identity = IdentityArgs;
  using SshKey = SshKeyArgs;
  std::variant<Login, Note, CreditCard, Wifi, Custom, Identity, SshKey> value;
};
using CreateItemCommand = ItemCreateCommand;

struct ItemCommand {
  struct List {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name_long;  // `--vault-name`
    std::optional<std::string> vault_name_pos;   // the positional vault name
    std::optional<ItemTypeFilter> filter_type;
    std::optional<ItemStateFilter> filter_state;
    std::optional<ItemSortOrder> sort_by;
    std::optional<OutputFormat> output;
    bool show_secrets = false;
  };
  using Create = ItemCreateCommand;
  struct Delete {
    std::string share_id;
    std::string item_id;
  };
  struct Share {
    std::string share_id;
    std::string item_id;
    std::optional<std::string> email;
    std::optional<std::string> group_id;
    std::optional<std::string> group_name;
    ShareRoleArg role = ShareRoleArg::Viewer;
  };
  struct View {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::optional<std::string> item_id;
    std::optional<std::string> item_title;
    std::optional<std::string> uri;  // a "kivo://" reference, unchecked here
    std::optional<std::string> field;
    std::optional<OutputFormat> output;
  };
  struct Move {
    std::optional<std::string> from_share_id;
    std::optional<std::string> from_vault_name;
    std::optional<std::string> item_id;
    std::optional<std::string> item_title;
    std::optional<std::string> to_share_id;
    std::optional<std::string> to_vault_name;
    std::optional<std::string> to_folder_id;
    bool to_share_root = false;
  };
  using Attachment = AttachmentCommand;
  using Alias = AliasCommand;
  using Member = ItemMemberCommand;
  struct Totp {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::optional<std::string> item_id;
    std::optional<std::string> item_title;
    std::optional<std::string> uri;
    std::optional<std::string> field;  // the TOTP field to use
    std::optional<OutputFormat> output;
  };
  struct Trash {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::optional<std::string> item_id;
    std::optional<std::string> item_title;
  };
  struct Untrash {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::optional<std::string> item_id;
    std::optional<std::string> item_title;
  };
  struct Update {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::optional<std::string> item_id;
    std::optional<std::string> item_title;
    std::vector<std::string> fields;        // "field_name=field_value" as typed
    std::optional<std::string> field_type;  // text, hidden or totp
  };
  std::variant<List, Create, Delete, Share, View, Move, Attachment, Alias, Member, Totp, Trash, Untrash, Update> value;
};

// ---- folder ----

struct FolderCommand {
  struct List {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::optional<std::string> parent_id;
    OutputFormat output = OutputFormat::Human;
  };
  struct Create {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string name;
    std::optional<std::string> parent_id;
  };
  struct Update {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string folder_id;
    std::string name;
  };
  struct Delete {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string folder_id;
  };
  struct Move {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string folder_id;
    std::optional<std::string> parent_folder_id;  // absent: the vault's root
  };
  std::variant<List, Create, Update, Delete, Move> value;
};

// ---- export ----

struct ArchiveArgs {
  std::vector<std::string> vault_names;  // empty: every vault and the shared items
  bool include_attachments = false;
  bool encrypt = false;
  std::optional<std::string> password_env;  // the name of an environment variable
  std::filesystem::path output = "ostrel-kivo-archive.html";
};

struct ExportCommand {
  using Archive = ArchiveArgs;
  std::variant<Archive> value;
};

// ---- organization ----

struct OrganizationGroupCommand {
  struct List {
    OutputFormat output = OutputFormat::Human;
  };
  std::variant<List> value;
};

struct OrganizationCommand {
  using Group = OrganizationGroupCommand;
  struct GenerateUserReport {
    OutputFormat output = OutputFormat::Human;
  };
  std::variant<Group, GenerateUserReport> value;
};

// ---- invite ----

struct InviteGroupCommand {
  struct List {
    OutputFormat output = OutputFormat::Human;
  };
  struct Accept {
    std::string invite_id;
  };
  std::variant<List, Accept> value;
};
using GroupInviteCommand = InviteGroupCommand;

struct InviteCommand {
  struct List {
    OutputFormat output = OutputFormat::Human;
  };
  struct Accept {
    std::string invite_id;
  };
  struct Reject {
    std::string invite_id;
  };
  using Group = InviteGroupCommand;
  std::variant<List, Accept, Reject, Group> value;
};

// ---- password ----

struct PasswordGenerateCommand {
  struct Random {
    std::uint32_t length = 16;
    std::optional<bool> numbers;
    std::optional<bool> uppercase_letters;
    std::optional<bool> symbols;
    OutputFormat output = OutputFormat::Human;
  };
  struct Passphrase {
    WordSeparatorArg separator = WordSeparatorArg::Hyphens;
    std::optional<bool> capitalise;
    std::optional<bool> include_numbers;
    std::uint32_t count = 5;
    OutputFormat output = OutputFormat::Human;
  };
  std::variant<Random, Passphrase> value;
};

struct PasswordCommand {
  using Generate = PasswordGenerateCommand;
  struct Score {
    std::string password;
    OutputFormat output = OutputFormat::Human;
  };
  std::variant<Generate, Score> value;
};

// ---- personal-access-token ----

struct PersonalAccessTokenAccessCommand {
  struct Grant {
    std::optional<std::string> personal_access_token_id;
    std::optional<std::string> personal_access_token_name;
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::optional<std::string> item_id;
    std::optional<std::string> item_title;
    ShareRoleArg role = ShareRoleArg::Viewer;
  };
  struct Revoke {
    std::optional<std::string> personal_access_token_id;
    std::optional<std::string> personal_access_token_name;
    std::string share_id;
  };
  struct ListAccess {
    std::optional<std::string> personal_access_token_id;
    std::optional<std::string> personal_access_token_name;
    std::optional<OutputFormat> output;
  };
  std::variant<Grant, Revoke, ListAccess> value;
};

struct PersonalAccessTokenCommand {
  struct Create {
    std::string name;
    TokenExpirationArg expiration = TokenExpirationArg::OneHour;
    std::optional<OutputFormat> output;
  };
  struct List {
    std::optional<OutputFormat> output;
  };
  struct Delete {
    std::string personal_access_token_id;
  };
  struct Renew {
    std::optional<std::string> personal_access_token_id;
    std::optional<std::string> personal_access_token_name;
    TokenExpirationArg expiration = TokenExpirationArg::OneHour;
    std::optional<OutputFormat> output;
  };
  using Access = PersonalAccessTokenAccessCommand;
  std::variant<Create, List, Delete, Renew, Access> value;
};

// ---- totp ----

struct TotpCommand {
  struct Generate {
    std::string secret_or_uri;
    OutputFormat output = OutputFormat::Human;
  };
  std::variant<Generate> value;
};

// ---- share ----

struct ShareCommand {
  struct List {
    std::optional<bool> only_items;
    std::optional<bool> only_vaults;
    OutputFormat output = OutputFormat::Human;
  };
  std::variant<List> value;
};

// ---- user ----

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

// ---- session ----

struct SessionCommand {
  struct CreateLock {
    std::uint32_t idle_timeout = 300;  // seconds; the 30..900 range is the handler's
  };
  struct Lock {};
  struct Unlock {};
  struct RemoveLock {};
  std::variant<CreateLock, Lock, Unlock, RemoveLock> value;
};

// ---- ssh-agent ----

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

// ---- settings ----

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

// ---- the top level ----

struct CliCommand {
  using Agent = AgentCommand;
  struct Login {
    std::optional<std::string> pat;  // a personal access token
  };
  struct Logout {
    bool force = false;
  };
  struct Info {
    std::optional<OutputFormat> output;
  };
  struct Inject {
    std::string file_mode = "0600";  // the octal mode as typed
    bool force = false;
    std::optional<std::string> in_file;
    std::optional<std::string> out_file;
  };
  struct Run {
    std::vector<std::string> env_files;
    bool no_masking = false;
    std::vector<std::string> command;  // the program and its arguments
  };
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
  struct Update {
    bool yes = false;
    std::optional<std::string> set_track;
  };
  struct Support {};
  struct Completions {
    CompletionShellArg shell = CompletionShellArg::Bash;
  };
  std::variant<Agent, Login, Logout, Info, Inject, Run, Vault, Item, Folder, Export, Organization, Invite, Password,
               PersonalAccessToken, Totp, Share, User, Session, SshAgent, Settings, Update, Support, Completions>
      value;
};

struct Cli {
  CliCommand command;
};

// The name of the top-level command that `command` holds ("vault", "personal-access-token").
std::string_view top_level_name(const CliCommand& command);

}  // namespace kivo::cli
