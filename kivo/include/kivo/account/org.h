// The organization key: its passphrase is a token encrypted to a member's
// user keys and signed by them under the context
// "account.key-token.organization". With it an administrator opens the keys
// of addresses that belong to the organization (a group's address).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "base/secret.h"
#include "kivo/api/key.h"
#include "kivo/client_fwd.h"
#include "kivo/pgp/account.h"

namespace kivo {

inline constexpr std::string_view kOrganizationKeyContext = "account.key-token.organization";

// The cache entry of the organization key record.
struct OrganizationKeyEntry {
  using Value = api::OrganizationKey;
};

// The unlocked organization key (unarmored) and its public key.
struct OpenedOrganizationKey {
  base::SecretBytes private_key;
  base::Bytes public_key;
};

// The keys of one organization-owned address, unlocked with the organization
// key in the place of the user keys. Errors: "Error getting organization
// key", "Error opening org key", "Error opening address keys" (each over the
// cause).
boost::asio::awaitable<base::Result<pgp::UnlockedAddressKeys>> open_organization_key(const KivoClient& client,
                                                                                     std::vector<api::Key> keys);

// The record, from the cache or GET /core/v4/organizations/keys (then cached).
boost::asio::awaitable<base::Result<api::OrganizationKey>> get_organization_key(const KivoClient& client);

// The record's key unlocked with the passphrase that its token holds.
boost::asio::awaitable<base::Result<OpenedOrganizationKey>> unlock_organization_key(const KivoClient& client,
                                                                                   api::OrganizationKey key);

}  // namespace kivo
