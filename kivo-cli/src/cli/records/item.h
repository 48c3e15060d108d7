// The records of the `item` commands.
// (The field kinds are described in cli/commands.h.)
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/record_fields.h"
#include "cli/value_lists.h"

namespace kivo::cli {

// The options every kind of `item create` but the SSH key shares: the
// template pair, the vault and the folder.
template <class R>
constexpr auto create_fields() {
  return arg_list(arg_field("get_template", &R::get_template), arg_field("from_template", &R::from_template),
                  vault_choice_fields<R>(), arg_field("folder_id", &R::folder_id));
}

struct AttachmentCommand {
  struct Download {
    std::string share_id;
    std::string item_id;
    std::string attachment_id;
    std::filesystem::path output;
    static constexpr auto arg_fields() {
      return arg_list(arg_field("share_id", &Download::share_id), arg_field("item_id", &Download::item_id),
                      arg_field("attachment_id", &Download::attachment_id), arg_field("output", &Download::output));
    }
  };
  struct Upload {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::optional<std::string> item_id;
    std::optional<std::string> item_title;
    std::filesystem::path file;
    std::optional<std::string> name;
    std::optional<std::uint32_t> concurrency;  // at least 1 when given
    static constexpr auto arg_fields() {
      return arg_list(item_target_fields<Upload>(), arg_field("file", &Upload::file), arg_field("name", &Upload::name),
                      arg_field("concurrency", &Upload::concurrency));
    }
  };
  struct List {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::optional<std::string> item_id;
    std::optional<std::string> item_title;
    std::optional<OutputFormat> output;
    static constexpr auto arg_fields() {
      return arg_list(item_target_fields<List>(), arg_field("output", &List::output));
    }
  };
  std::variant<Download, Upload, List> value;
  static constexpr auto subcommand_names = std::to_array<std::string_view>({"download", "upload", "list"});
};

struct ItemMemberCommand {
  struct List {
    std::string share_id;
    std::string item_id;
    OutputFormat output = OutputFormat::Human;
    static constexpr auto arg_fields() {
      return arg_list(arg_field("share_id", &List::share_id), arg_field("item_id", &List::item_id),
                      arg_field("output", &List::output));
    }
  };
  struct Update {
    std::string share_id;
    std::string member_share_id;
    ShareRoleArg role = ShareRoleArg::Viewer;
    static constexpr auto arg_fields() {
      return arg_list(arg_field("share_id", &Update::share_id), arg_field("member_share_id", &Update::member_share_id),
                      arg_field("role", &Update::role));
    }
  };
  struct Remove {
    std::string share_id;
    std::string member_share_id;
    static constexpr auto arg_fields() {
      return arg_list(arg_field("share_id", &Remove::share_id), arg_field("member_share_id", &Remove::member_share_id));
    }
  };
  std::variant<List, Update, Remove> value;
  static constexpr auto subcommand_names = std::to_array<std::string_view>({"list", "update", "remove"});
};

struct AliasCommand {
  struct Create {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string prefix;
    OutputFormat output = OutputFormat::Human;
    static constexpr auto arg_fields() {
      return arg_list(vault_choice_fields<Create>(), arg_field("prefix", &Create::prefix),
                      arg_field("output", &Create::output));
    }
  };
  std::variant<Create> value;
  static constexpr auto subcommand_names = std::to_array<std::string_view>({"create"});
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
  static constexpr auto arg_fields() {
    return arg_list(
        create_fields<LoginArgs>(), arg_field("title", &LoginArgs::title), arg_field("username", &LoginArgs::username),
        arg_field("email", &LoginArgs::email), arg_field("password", &LoginArgs::password),
        arg_field("generate_password", &LoginArgs::generate_password),
        arg_field("generate_passphrase", &LoginArgs::generate_passphrase), arg_field("url", &LoginArgs::url));
  }
};

struct NoteArgs {
  bool get_template = false;
  std::optional<std::string> from_template;
  std::optional<std::string> share_id;
  std::optional<std::string> vault_name;
  std::optional<std::string> title;
  std::optional<std::string> note;
  std::optional<std::string> folder_id;
  static constexpr auto arg_fields() {
    return arg_list(create_fields<NoteArgs>(), arg_field("title", &NoteArgs::title),
                    arg_field("note", &NoteArgs::note));
  }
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
  static constexpr auto arg_fields() {
    return arg_list(create_fields<CreditCardArgs>(), arg_field("title", &CreditCardArgs::title),
                    arg_field("cardholder_name", &CreditCardArgs::cardholder_name),
                    arg_field("number", &CreditCardArgs::number), arg_field("cvv", &CreditCardArgs::cvv),
                    arg_field("expiration_date", &CreditCardArgs::expiration_date),
                    arg_field("pin", &CreditCardArgs::pin), arg_field("note", &CreditCardArgs::note));
  }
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
  static constexpr auto arg_fields() {
    return arg_list(create_fields<WifiArgs>(), arg_field("title", &WifiArgs::title), arg_field("ssid", &WifiArgs::ssid),
                    arg_field("password", &WifiArgs::password), arg_field("security", &WifiArgs::security),
                    arg_field("note", &WifiArgs::note));
  }
};

struct CustomArgs {
  bool get_template = false;
  std::optional<std::string> from_template;
  std::optional<std::string> share_id;
  std::optional<std::string> vault_name;
  std::optional<std::string> folder_id;
  static constexpr auto arg_fields() { return arg_list(create_fields<CustomArgs>()); }
};

struct IdentityArgs {
  bool get_template = false;
  std::optional<std::string> from_template;
  std::optional<std::string> share_id;
  std::optional<std::string> vault_name;
  std::optional<std::string> folder_id;
  static constexpr auto arg_fields() { return arg_list(create_fields<IdentityArgs>()); }
};

struct SshKeyCommand {
  struct Import {
    std::filesystem::path private_key_file;
    bool password = false;  // protect the key with a passphrase
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string title;
    std::optional<std::string> folder_id;
    static constexpr auto arg_fields() {
      return arg_list(arg_field("private_key_file", &Import::private_key_file),
                      arg_field("password", &Import::password), vault_choice_fields<Import>(),
                      arg_field("title", &Import::title), arg_field("folder_id", &Import::folder_id));
    }
  };
  struct Generate {
    std::optional<std::string> comment;
    SshKeyType key_type = SshKeyType::Ed25519;
    bool password = false;
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::string title;
    std::optional<std::string> folder_id;
    static constexpr auto arg_fields() {
      return arg_list(arg_field("comment", &Generate::comment), arg_field("key_type", &Generate::key_type),
                      arg_field("password", &Generate::password), vault_choice_fields<Generate>(),
                      arg_field("title", &Generate::title), arg_field("folder_id", &Generate::folder_id));
    }
  };
  std::variant<Import, Generate> value;
  static constexpr auto subcommand_names = std::to_array<std::string_view>({"import", "generate"});
};
using SshKeyCreateCommand = SshKeyCommand;

struct SshKeyArgs {
  SshKeyCommand command;
  static constexpr auto held_command = &SshKeyArgs::command;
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
  static constexpr auto subcommand_names =
      std::to_array<std::string_view>({"login", "note", "credit-card", "wifi", "custom", "identity", "ssh-key"});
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
    static constexpr auto arg_fields() {
      return arg_list(arg_field("share_id", &List::share_id), arg_field("vault_name_long", &List::vault_name_long),
                      arg_field("vault_name_pos", &List::vault_name_pos), arg_field("filter_type", &List::filter_type),
                      arg_field("filter_state", &List::filter_state), arg_field("sort_by", &List::sort_by),
                      arg_field("output", &List::output), arg_field("show_secrets", &List::show_secrets));
    }
  };
  using Create = ItemCreateCommand;
  struct Delete {
    std::string share_id;
    std::string item_id;
    static constexpr auto arg_fields() {
      return arg_list(arg_field("share_id", &Delete::share_id), arg_field("item_id", &Delete::item_id));
    }
  };
  struct Share {
    std::string share_id;
    std::string item_id;
    std::optional<std::string> email;
    std::optional<std::string> group_id;
    std::optional<std::string> group_name;
    ShareRoleArg role = ShareRoleArg::Viewer;
    static constexpr auto arg_fields() {
      return arg_list(arg_field("share_id", &Share::share_id), arg_field("item_id", &Share::item_id),
                      share_with_fields<Share>());
    }
  };
  struct View {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::optional<std::string> item_id;
    std::optional<std::string> item_title;
    std::optional<std::string> uri;  // a "kivo://" reference, unchecked here
    std::optional<std::string> field;
    std::optional<OutputFormat> output;
    static constexpr auto arg_fields() {
      return arg_list(item_target_fields<View>(), arg_field("uri", &View::uri), arg_field("field", &View::field),
                      arg_field("output", &View::output));
    }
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
    static constexpr auto arg_fields() {
      return arg_list(arg_field("from_share_id", &Move::from_share_id),
                      arg_field("from_vault_name", &Move::from_vault_name), arg_field("item_id", &Move::item_id),
                      arg_field("item_title", &Move::item_title), arg_field("to_share_id", &Move::to_share_id),
                      arg_field("to_vault_name", &Move::to_vault_name), arg_field("to_folder_id", &Move::to_folder_id),
                      arg_field("to_share_root", &Move::to_share_root));
    }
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
    static constexpr auto arg_fields() {
      return arg_list(item_target_fields<Totp>(), arg_field("uri", &Totp::uri), arg_field("field", &Totp::field),
                      arg_field("output", &Totp::output));
    }
  };
  struct Trash {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::optional<std::string> item_id;
    std::optional<std::string> item_title;
    static constexpr auto arg_fields() { return arg_list(item_target_fields<Trash>()); }
  };
  struct Untrash {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::optional<std::string> item_id;
    std::optional<std::string> item_title;
    static constexpr auto arg_fields() { return arg_list(item_target_fields<Untrash>()); }
  };
  struct Update {
    std::optional<std::string> share_id;
    std::optional<std::string> vault_name;
    std::optional<std::string> item_id;
    std::optional<std::string> item_title;
    std::vector<std::string> fields;        // "field_name=field_value" as typed
    std::optional<std::string> field_type;  // text, hidden or totp
    static constexpr auto arg_fields() {
      return arg_list(item_target_fields<Update>(), arg_field("fields", &Update::fields),
                      arg_field("field_type", &Update::field_type));
    }
  };
  std::variant<List, Create, Delete, Share, View, Move, Attachment, Alias, Member, Totp, Trash, Untrash, Update> value;
  static constexpr auto subcommand_names =
      std::to_array<std::string_view>({"list", "create", "delete", "share", "view", "move", "attachment", "alias",
                                       "member", "totp", "trash", "untrash", "update"});
};

}  // namespace kivo::cli
