// Which vault, item or member an item command acts on.
//
// The first group turns the optional option values of a command, exactly as
// the command line delivered them, into one selection or into the error the
// command fails with. They read no setting and call no service: an option
// given with an empty value counts as given, nothing is trimmed or checked
// for form, and the default vault is substituted by the caller before them.
// The checks run in a fixed order (reference, vault pair, item pair) and the
// first failure is the only one reported.
//
// The second group resolves a selection into identifiers: a vault name
// through the vault list, an item title through the share's items.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "commands/common/item_context.h"
#include "commands/common/one_of_two.h"
#include "commands/common/secret_ref.h"
#include "commands/common/vault_selector.h"
#include "kivo/item/item_model.h"

namespace kivo::cli {

// An item named by its ID or by its title.
struct ItemSelector {
  enum class Kind : std::uint8_t { ItemId, ItemTitle };
  Kind kind = Kind::ItemId;
  std::string value;
  static ItemSelector item_id(std::string id) { return {Kind::ItemId, std::move(id)}; }
  static ItemSelector item_title(std::string title) { return {Kind::ItemTitle, std::move(title)}; }
  bool operator==(const ItemSelector&) const = default;
};

// Whom an item or a vault is shared with.
struct MemberTarget {
  enum class Kind : std::uint8_t { GroupId, GroupName, Email };
  Kind kind = Kind::Email;
  std::string value;
  bool operator==(const MemberTarget&) const = default;
};

struct VaultAndItem {
  VaultSelector vault;
  ItemSelector item;
  bool operator==(const VaultAndItem&) const = default;
};

// The target of `item view` and `item totp`: the options, or one secret
// reference exactly as typed (its grammar is checked where it is resolved).
struct ItemTarget {
  struct Options {
    VaultSelector vault;
    ItemSelector item;
    std::optional<std::string> field;
    bool operator==(const Options&) const = default;
  };
  struct Reference {
    std::string reference;
    bool operator==(const Reference&) const = default;
  };
  std::variant<Options, Reference> value;
  bool operator==(const ItemTarget&) const = default;
};

// `--item-id` or `--item-title`, by `either_option_texts`.
base::Result<ItemSelector> item_selector_from_args(std::optional<std::string> item_id,
                                                   std::optional<std::string> item_title);

// The vault pair first (its error hides any in the item pair), then the item.
base::Result<VaultAndItem> item_target_from_args(std::optional<std::string> share_id,
                                                 std::optional<std::string> vault_name,
                                                 std::optional<std::string> item_id,
                                                 std::optional<std::string> item_title);

// The target of `item view` and `item totp` (whose field names the TOTP
// field). Without a reference: the pairs as in `item_target_from_args`, the
// field carried unchanged. With one: `Reference` when none of the four
// options is given (a `--field` value is dropped), else "When using URI, do
// not provide share-id, vault-name, item-id, or item-title".
base::Result<ItemTarget> item_or_reference_target(std::optional<std::string> share_id,
                                                  std::optional<std::string> vault_name,
                                                  std::optional<std::string> item_id,
                                                  std::optional<std::string> item_title,
                                                  std::optional<std::string> field,
                                                  std::optional<std::string> reference);
// The same, after the stored default vault stands in for a missing vault
// when no reference is given.
boost::asio::awaitable<base::Result<ItemTarget>> item_or_reference_target(const ItemCommandContext& ctx,
                                                                          std::optional<std::string> share_id,
                                                                          std::optional<std::string> vault_name,
                                                                          std::optional<std::string> item_id,
                                                                          std::optional<std::string> item_title,
                                                                          std::optional<std::string> field,
                                                                          std::optional<std::string> reference);

// Exactly one of the three, else "Please provide exactly one of: email,
// --group-id or --group-name".
base::Result<MemberTarget> member_target_from_args(std::optional<std::string> email,
                                                   std::optional<std::string> group_id,
                                                   std::optional<std::string> group_name);

// The first when present, else the second (`--vault-name`, else the
// positional vault name of `item list`).
std::optional<std::string> first_present(std::optional<std::string> first, std::optional<std::string> second);

// A share ID unchanged (nothing is sent); a vault name through the vault list
// (first exact match). A failed lookup is the single error "Error finding
// vault [{name}]: {the lookup's own message}", without a cause.
boost::asio::awaitable<base::Result<std::string>> share_id_from_vault_name(const ItemCommandContext& ctx,
                                                                          VaultSelector selector);

// The vault of `item attachment upload` and `list`: `--share-id` or
// `--vault-name` (both: "Please provide either --share-id or --vault-name,
// not both"), else the stored default vault as a share ID, else
// kNoDefaultVaultMessage.
boost::asio::awaitable<base::Result<VaultSelector>> attachment_vault_selector(const ItemCommandContext& ctx,
                                                                             std::optional<std::string> share_id,
                                                                             std::optional<std::string> vault_name);

// The vault and item of `item attachment upload` and `list`: the vault as
// above, the item by `--item-id` or `--item-title`, and in an agent session
// the agent's reason read before anything is sent.
struct AttachmentTarget {
  VaultSelector vault;
  ItemSelector item;
};
boost::asio::awaitable<base::Result<AttachmentTarget>> attachment_target(const ItemCommandContext& ctx,
                                                                         std::optional<std::string> share_id,
                                                                         std::optional<std::string> vault_name,
                                                                         std::optional<std::string> item_id,
                                                                         std::optional<std::string> item_title);

// An item ID unchanged (nothing is read or sent); a title through the
// share's items (cache first, then the pages after the stored token), the
// first exact match. No match: "No item found with title: {}"; a failed
// search: "Error listing items" over its error.
boost::asio::awaitable<base::Result<std::string>> resolve_item_id(const ItemCommandContext& ctx,
                                                                  const std::string& share_id, ItemSelector selector);

// The item a "kivo://" reference names (by both identifiers or by vault name
// and title, see `item_query_from_reference`), with the parsed reference for
// its field and TOTP form. Errors: "Invalid item reference" over the parse
// error; "Error retrieving item" over `find_item`'s.
struct ReferencedItem {
  Item item;
  SecretReference reference;
};
boost::asio::awaitable<base::Result<ReferencedItem>> find_referenced_item(const ItemCommandContext& ctx,
                                                                        std::string_view text);

}  // namespace kivo::cli
