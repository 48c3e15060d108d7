// Which vaults the SSH agent reads, and the SSH key items found there as
// agent identities.
//
// An item counts when it is active and holds an SSH key. Its private-key
// text is read with the shared private-key parser; an OpenSSH armour whose
// lines are not laid out at 70 characters is laid out anew and read again.
// An encrypted key is opened with the value of the first extra field of the
// item whose name, trimmed and without ASCII case, is "passphrase",
// "password", "key password" or "ssh password". No environment variable is
// read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "commands/common/vault_selector.h"
#include "commands/ssh_agent/key_storage.h"
#include "kivo/client_fwd.h"
#include "kivo/item/item_model.h"
#include "kivo/shares/open_key.h"

namespace kivo::cli::ssh_agent {

// The vault whose keys are loaded; nothing: every vault.
using VaultFilter = std::optional<VaultSelector>;

// "Please provide either --share-id or --vault-name, not both" when both.
base::Result<VaultFilter> resolve_vault_filter(const std::optional<std::string>& share_id,
                                               const std::optional<std::string>& vault_name);

struct SshKeyCandidate {
  std::string item_id;
  std::string share_id;
  std::string title;
  std::string private_key;
  std::vector<ItemExtraField> extra_fields;
};

// The item when it is active and an SSH key.
std::optional<SshKeyCandidate> ssh_key_candidate_from_item(const Item& item);

// The item's key, opened. "Failed to parse SSH private key for item '{}'"
// over the parser's error; "Failed to decrypt SSH private key for item
// '{}'" when no passphrase field opens an encrypted key.
base::Result<ssh::KeyPair> load_private_key_from_item(const SshKeyCandidate& candidate);

// The identity of one candidate (its title as comment, the item as source);
// the failure is logged as the loading of a key from a vault logs it. The
// key is opened on the blocking pool.
boost::asio::awaitable<base::Result<StoredIdentity>> identity_from_candidate(const SshKeyCandidate& candidate);

// What one load of the vaults' keys found.
struct VaultKeys {
  // The identities of the SSH key items of the shares that listed, in
  // candidate order (across shares, in the order the listings finish).
  std::vector<StoredIdentity> identities;
  // The shares of an every-vault load whose items could not be listed (each
  // reported on standard error): what they hold is not known.
  std::set<std::string> unlisted_shares;
};

// The keys of the filter's vaults. With `only`, an every-vault load lists
// only those of the user's shares (a share no longer among them is not
// listed and does not count as unlisted). Fails only when the share list or
// the one named vault's listing fails, under "Failed to load SSH keys from
// vaults".
boost::asio::awaitable<base::Result<VaultKeys>> load_vault_keys(
    const KivoClient& client, const VaultFilter& filter,
    const std::optional<std::set<std::string>>& only = std::nullopt);

// The identities of `load_vault_keys`, for a caller that loads once.
boost::asio::awaitable<base::Result<std::vector<StoredIdentity>>> load_ssh_keys_from_vaults(
    const KivoClient& client, const VaultFilter& filter);

}  // namespace kivo::cli::ssh_agent
