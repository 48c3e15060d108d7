/*
 * Turns a share id or a vault name, exactly one of which must be given, into a share id. A name
 * costs a vault lookup through find_vault_by_name; an id is returned without any request.
 */
#include "kivo/vaults/selector.h"

#include "kivo/vaults/list.h"

namespace kivo {

base::Result<VaultSelector> resolve_vault_selector(std::optional<std::string> share_id,
                                                   std::optional<std::string> vault_name) {
  // Equal flags mean both or neither were given; one message covers the two cases.
  if (share_id.has_value() == vault_name.has_value()) {
    return base::fail("Please provide either share-id or vault name");
  }
  if (share_id) return VaultSelector{VaultSelector::ShareId{std::move(*share_id)}};
  return VaultSelector{VaultSelector::VaultName{std::move(*vault_name)}};
}

boost::asio::awaitable<base::Result<std::string>> resolve_vault_by_name(const KivoClient& client,
                                                                        VaultSelector selector) {
  if (auto* id = std::get_if<VaultSelector::ShareId>(&selector.value)) co_return std::move(id->value);
  // std::get cannot throw here if the selector holds one of the two kinds made above, as ShareId
  // has already returned.
  auto found = co_await find_vault_by_name(client, std::get<VaultSelector::VaultName>(selector.value).value);
  if (!found) co_return base::fail(std::move(found.error()).context("Error finding vault"));
  co_return std::move(found->share_id);
}

}  // namespace kivo
