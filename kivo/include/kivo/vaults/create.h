// Vault creation (POST /kivo/v1/vault).
//
// A new vault gets a fresh 32-byte key. Its content (the name, the
// description "Vault created from Kivo CLI", display values 0) is sealed
// under that key; the key itself travels as an OpenPGP message to the
// user's primary key, signed by it. The body's keys, in order:
//
//   {"AddressID": <first address>, "Content": <base64 blob>,
//    "ContentFormatVersion": 1, "EncryptedVaultKey": <base64 message>}
//
// Log target: `kivo::vault::create`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "base/result.h"
#include "kivo/api/share.h"
#include "kivo/client_fwd.h"
#include "kivo/shares/vault.h"

namespace kivo {

// The vault's content record. Error: "The vault name cannot be empty." for
// a name without bytes (the name is not trimmed).
base::Result<VaultContent> build_vault_content(std::string name, std::string description, std::uint8_t display_value_1,
                                               std::uint8_t display_value_2);

// The content as the protobuf message. Error: "Error serializing vault to
// proto" over the cause.
base::Result<base::SecretBytes> serialize_vault_content(const VaultContent& content);

// The permission check that must allow a vault creation before anything is
// built; its refusal is returned unchanged.
using CreateVaultPermissionCheck = std::function<boost::asio::awaitable<base::Result<void>>(const KivoClient&)>;

// Creates the vault and drops the cached share and vault lists. Errors:
// the check's refusal; "error getting addresses" over the cause; "empty
// address list"; "Error in vault creation arguments", "Error serializing
// vault content", "Error getting primary user key", "Error encrypting and
// signing vault key", "Failed to send create Vault request", "Failed to
// parse vault response" (each over the cause); "Error encrypting content";
// "Failed to create Vault request: {}" with the status and its phrase.
boost::asio::awaitable<base::Result<api::CreateVaultResponseContent>> create_vault(
    const KivoClient& client, std::string name, const CreateVaultPermissionCheck& check_permission);

}  // namespace kivo
