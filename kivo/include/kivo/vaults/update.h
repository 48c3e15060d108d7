// Renaming a vault (PUT /kivo/v1/vault/{share}).
//
// The name lives in the vault content, so the content is opened, renamed
// and sealed again under the share's newest key, whose rotation travels
// with it. Every other field of the stored content, including fields this
// client does not know, keeps its bytes. The body's keys, in order:
//
//   {"Content": <base64 blob>, "ContentFormatVersion": 1, "KeyRotation": <newest>}
//
// Log target: `kivo::vault::update`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/result.h"
#include "kivo/api/share.h"
#include "kivo/client_fwd.h"
#include "kivo/shares/open_key.h"

namespace kivo {

// The body of the rename. Errors: "Error getting share" over the cause;
// "Only Vault shares can be updated"; "Share should have vault content";
// "Failed to get opened share key" over the cause; "Error decrypting share
// content for vault"; "Error parsing vault content" over the cause; "Error
// serializing vault content" over the cause; "Error getting share keys"
// over the cause; "Error getting latest vault encryption key"; "Failed to
// open encryption key" over the cause; "Error encrypting vault".
boost::asio::awaitable<base::Result<api::UpdateVaultRequest>> build_update_vault_request(
    const KivoClient& client, std::string share_id, std::string name);

// Checks the permission (its refusal unchanged), sends the rename and drops
// the cached share and vault lists. Errors: "Failed to create Update Vault
// request" over the body's error; "Failed to send create Vault request"
// over the cause; "Failed to create Vault request: {}" with the status and
// its reason phrase.
boost::asio::awaitable<base::Result<void>> update_vault(const KivoClient& client, std::string share_id,
                                                        std::string name);

}  // namespace kivo
