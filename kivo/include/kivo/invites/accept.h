// Answering a pending invite. Accepting opens each key of the invite with
// the invited address's keys (checking the inviter's signature under the
// invite context), encrypts it again to the user's own first user key,
// signed by that key without a context, and posts the new keys
// (POST /kivo/v1/invite/{token}); the share list is then dropped from the
// cache so that the new share shows. Rejecting only asks the service to
// drop the invite (DELETE /kivo/v1/invite/{token}), with no lookup first.
//
// A group invite is accepted for the group: its keys are opened with the
// group address's keys (through the user's keys for the group's owner,
// else through the organization key) and encrypted again to, and signed
// by, the first of them (POST /kivo/v1/invite/group/{token}). There is no
// group reject.
//
// Every answer must be 2xx with {"Code": 1000}. Plain keys live only
// between their decryption and their re-encryption.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "kivo/client_fwd.h"
#include "kivo/crypto/open_invite_key.h"
#include "kivo/pgp/account.h"
#include "kivo/pgp/native.h"
#include "tavik/transport/http/incoming.h"

namespace kivo {

// Each invite key decrypted with `address_keys`, verified against
// `inviter_keys` under the invite context, then encrypted to and signed by
// the first user key. Errors: "User address key not found" without user
// keys; "Error decrypting invite key" or "Error encrypting invite key" over
// the provider's error.
boost::asio::awaitable<base::Result<std::vector<std::pair<base::Bytes, std::uint8_t>>>> reencrypt_invite_keys(
    pgp::PgpProvider& provider, std::vector<crypto::InviteKeyEntry> invite_keys,
    std::vector<pgp::UnlockedKeyPair> user_keys, const pgp::UnlockedAddressKeys& address_keys,
    const std::vector<base::Bytes>& inviter_keys);

// The same for a group: decrypted with every group address key, then
// encrypted to and signed by the first. Errors: "Error getting public key
// from private key", "Error decrypting invite key", "Empty public key
// list", "Empty private key list", "Error encrypting group invite key".
boost::asio::awaitable<base::Result<std::vector<std::pair<base::Bytes, std::uint8_t>>>> reencrypt_group_invite_keys(
    pgp::PgpProvider& provider, std::vector<crypto::InviteKeyEntry> invite_keys,
    const pgp::UnlockedAddressKeys& group_keys, const std::vector<base::Bytes>& inviter_keys);

// Refused in token and agent sessions. Errors: "Error getting pending
// invites" over the listing's error; "Invite not found"; "Error creating
// accept invite request" over "Error getting inviter keys", "Error getting
// user keys", "Error getting addresses", "Invited address not found",
// "Error opening address keys" or "Error reencrypting invite keys" (each
// over its cause); "Error sending accept invite request" over a send
// failure; the answer check's errors.
boost::asio::awaitable<base::Result<void>> accept_invite(const KivoClient& client, std::string invite_id);

// Refused in token and agent sessions. Errors: "Error sending reject invite
// request" over a send failure; the answer check's errors.
boost::asio::awaitable<base::Result<void>> reject_invite(const KivoClient& client, std::string invite_id);

// Refused in token and agent sessions. Errors: "Error getting pending group
// invites" over the listing's error; "Group invite not found"; "Error
// creating accept invite request" over "Error getting inviter keys", "Error
// getting group address", "Invited Group Address not found", "Error
// opening group address keys for owner", "Error opening group address keys
// for admin", "Error reencrypting invite keys" or "Error creating accept
// group invite request"; "Error sending accept group invite request" over a
// send failure; the answer check's errors.
boost::asio::awaitable<base::Result<void>> accept_group_invite(const KivoClient& client, std::string invite_id);

}  // namespace kivo
