// The records of the `item` commands.
// (The field kinds are described in cli/commands.h.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/value_lists.h"

namespace kivo::cli {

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

}  // namespace kivo::cli
