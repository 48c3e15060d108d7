// The user's vaults: the vault shares of the share list with their content
// opened, kept in the client's cache until the share list is dropped; one
// vault's content opened; a vault found by its name.
// Log target: `kivo::vault::list`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "kivo/client_fwd.h"
#include "kivo/shares/open_key.h"
#include "kivo/shares/share.h"
#include "kivo/shares/vault.h"

namespace kivo {

// The content of one vault share. Errors: "Share {} is of type vault and
// should have content"; "Error getting opened share key" over the cause;
// "Error decrypting VaultContent: Error"; "Error parsing vault content {}"
// with the decode error in its long form.
boost::asio::awaitable<base::Result<VaultContent>> open_vault(const KivoClient& client, const Share& share);

// How many vault shares a listing opens at once.
inline constexpr std::size_t kOpenVaultsInFlight = 20;

// The cached list, else the vault shares opened at most
// `kOpenVaultsInFlight` at a time, the results in the share list's order; a
// share that does not open is logged ("Error opening share {}: {}") and left
// out. An empty result without any vault share is not cached; one where
// every opening failed is. Error: "Error listing shares" over the cause.
boost::asio::awaitable<base::Result<std::vector<OpenedVault>>> list_vaults(const KivoClient& client);

// Every vault share opened as by `list_vaults`, never read from the cache
// (a cached list may lack a vault), for a caller that must not go on
// without one: the first share in the list's order that does not open fails
// the listing with "Error opening share {}" over the opening's error. A
// complete list is cached as `list_vaults` caches it. Errors also: "Error
// listing shares" over the cause.
boost::asio::awaitable<base::Result<std::vector<OpenedVault>>> list_every_vault(const KivoClient& client);

// The first vault whose name has exactly these bytes. Errors: "Error listing
// vaults" over the cause; "Could not find vault {}".
boost::asio::awaitable<base::Result<OpenedVault>> find_vault_by_name(const KivoClient& client, std::string name);

// The name unchanged, or "Empty vault name" when nothing but Unicode white
// space is left after trimming both ends.
base::Result<std::string> ensure_vault_name(std::string name);

}  // namespace kivo
