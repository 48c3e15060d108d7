/*
 * Turns the two ways of naming a vault into one VaultSelector and resolves that to a share ID.
 * Both option readers differ only in the error texts they pass on; only a selector holding a name
 * costs a lookup.
 */
#include "commands/common/vault_selector.h"

#include "kivo/vaults/list.h"

namespace kivo::cli {

VaultSelector vault_selector_from(ChosenOption chosen) {
  if (chosen.which == ChosenOption::Which::First) return VaultSelector::share_id(std::move(chosen.value));
  return VaultSelector::vault_name(std::move(chosen.value));
}

base::Result<VaultSelector> vault_selector_from_options(std::optional<std::string> share_id,
                                                        std::optional<std::string> vault_name) {
  // The share ID has to go first, since vault_selector_from reads First as a share ID. Both are
  // strings, so a swap would compile and look up IDs as names.
  auto chosen = require_exactly_one_option(std::move(share_id), std::move(vault_name), "--share-id", "--vault-name");
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return vault_selector_from(std::move(*chosen));
}

base::Result<VaultSelector> vault_selector_from_args(std::optional<std::string> share_id,
                                                     std::optional<std::string> vault_name) {
  auto chosen = require_exactly_one_option(std::move(share_id), std::move(vault_name),
                                           one_text("Please provide either share-id or vault name"));
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return vault_selector_from(std::move(*chosen));
}

// The name goes unused but keeps the signature that VaultLookupError requires.
base::Error vault_lookup_context(base::Error lookup, std::string_view) {
  return std::move(lookup).context("Error finding vault");
}

boost::asio::awaitable<base::Result<std::string>> share_id_of(const KivoClient& client, VaultSelector selector,
                                                              VaultLookupError failure) {
  if (selector.kind == VaultSelector::Kind::ShareId) co_return std::move(selector.value);
  auto vault = co_await find_vault_by_name(client, selector.value);
  // `failure` is called without a check, so callers must pass a real function.
  if (!vault) co_return base::fail(failure(std::move(vault.error()), selector.value));
  co_return std::move(vault->share_id);
}

}  // namespace kivo::cli
