// The invites waiting for the user: those addressed to one of the user's
// addresses (GET /kivo/v1/invite) and those addressed to a group of the
// user's organization (GET /kivo/v1/invite/group), each opened as far as a
// listing needs. Keys are only Base64-decoded; when an invite carries a
// preview of the shared vault, the key of the preview's rotation is opened
// (decrypted with the invited address's keys, its signature checked against
// the inviter's keys under the invite context) and the preview decrypted.
//
// A personal invite that does not open is left out with the warning "Error
// opening invite: {}" (its outermost message), and after the loop "Failed
// to open {} invites" is logged as an error. A group invite that does not
// open fails the whole group listing under "Error opening group invite".
// Log target: `kivo::invite::list`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "kivo/api/common.h"
#include "kivo/api/invite.h"
#include "kivo/client_fwd.h"
#include "kivo/crypto/open_invite_key.h"
#include "kivo/shares/vault.h"

namespace kivo {

struct InviteVaultPreview {
  VaultContent content;
  std::uint32_t member_count = 0;
  std::uint32_t item_count = 0;
};

struct PendingInviteEntry {
  std::string id;     // the invite token: what the human listing shows and `accept` looks for
  std::string token;  // the same token: what the JSON listing shows
  std::string target_id;
  std::string inviter_email;
  std::string invited_email;
  std::optional<InviteVaultPreview> vault;
  api::TargetType target_type = api::TargetType::Vault;
  std::uint8_t reminders_sent = 0;
  std::vector<crypto::InviteKeyEntry> keys;  // still encrypted, Base64-decoded
};

// A group invite: `target_id` is empty; `invited_email` is the group
// address's.
struct PendingGroupInviteEntry {
  PendingInviteEntry entry;
  bool is_group_owner = false;
};

// The preview's content, decrypted with `key` (consumed and wiped whatever
// the outcome). Errors: "Error decoding vault_data invite content" over the
// Base64 error; "Error decrypting vault data invite" (the cipher's text
// logged as "Error decrypting vault data from invite: {}"); "Error
// deserializing vault data" over the decoder's error.
base::Result<VaultContent> decrypt_invite_vault_data(base::SecretBytes key, const api::PendingInviteVaultData& data);

// Refused in token and agent sessions; "Error fetching invites" over a send
// failure; the common check (number and reason phrase); "Error parsing
// response body: {}". Invites that do not open are left out (above).
boost::asio::awaitable<base::Result<std::vector<PendingInviteEntry>>> list_invites(const KivoClient& client);

// Refused in token and agent sessions; "Error fetching group invites" over
// a send failure; the common check; "Error parsing response body: {}";
// "Error opening group invite" over the first invite that does not open.
// The group's keys are opened through the user's keys for its owner, else
// through the organization key.
boost::asio::awaitable<base::Result<std::vector<PendingGroupInviteEntry>>> list_group_invites(
    const KivoClient& client);

}  // namespace kivo
