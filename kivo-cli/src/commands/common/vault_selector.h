// Which vault a command names: its share ID or its name, exactly one of the
// two, and the share ID a selection stands for.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "commands/common/one_of_two.h"

namespace kivo {
struct KivoClient;
}

namespace kivo::cli {

// A vault named by its share ID or by its name.
struct VaultSelector {
  enum class Kind : std::uint8_t { ShareId, VaultName };
  Kind kind = Kind::ShareId;
  std::string value;
  static VaultSelector share_id(std::string id) { return {Kind::ShareId, std::move(id)}; }
  static VaultSelector vault_name(std::string name) { return {Kind::VaultName, std::move(name)}; }
  bool operator==(const VaultSelector&) const = default;
};

// The first of the two options a share ID, the second a vault name.
VaultSelector vault_selector_from(ChosenOption chosen);

// `--share-id` or `--vault-name`, by `either_option_texts` (the names with
// dashes).
base::Result<VaultSelector> vault_selector_from_options(std::optional<std::string> share_id,
                                                        std::optional<std::string> vault_name);

// Both or neither give the one error "Please provide either share-id or
// vault name".
base::Result<VaultSelector> vault_selector_from_args(std::optional<std::string> share_id,
                                                     std::optional<std::string> vault_name);

// How a command words a failed lookup of a vault name: it gets the lookup's
// error (no such vault, or the vault list failed) and the name.
using VaultLookupError = base::Error (*)(base::Error lookup, std::string_view vault_name);

// "Error finding vault" over the lookup's error.
base::Error vault_lookup_context(base::Error lookup, std::string_view vault_name);

// A share ID unchanged (nothing is sent); a vault name through the vault
// list (the first exact match), a failure worded by `failure`.
boost::asio::awaitable<base::Result<std::string>> share_id_of(const KivoClient& client, VaultSelector selector,
                                                              VaultLookupError failure);

}  // namespace kivo::cli
