// Opening share keys: the decrypted key of each key rotation of a share.
//
// A share key reaches the user in one of three forms:
// - for the user's own share, an OpenPGP message to the user keys, signed by
//   a user key (the signature is required);
// - for a share given to a group, an OpenPGP message to the keys of the
//   member's own address that the share names, signed by a key of the
//   group's address (published under the group's e-mail address);
// - in a personal-access-token or agent session, a symmetric blob with the
//   "sharekey" label under the token's key.
// Opened keys are kept in the local database (one row per user, share and
// rotation) and served from there in later runs; the database only saves
// work and is never a source of errors. Log target:
// `kivo::share::open_key`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "kivo/client_fwd.h"
#include "kivo/host/key_records.h"
#include "kivo/shares/share.h"

namespace kivo {

// Opens one encrypted key of `share`; the result carries the rotation of the
// input. A decrypted key of the same rotation stored in the local database
// is returned as it is. Errors, outermost first: "Error opening ShareKey for
// Share via Group" over the group path's error; "Error opening ShareKey for
// Share" over "Error getting local personal access token key" or "Error
// decrypting share key with personal access token key: Error" (token
// sessions), or over the user keys' error or "failed to open ShareKey" over
// the OpenPGP error (own shares). The encrypted key is wiped on every path.
boost::asio::awaitable<base::Result<ShareKey>> open_share_key(const KivoClient& client, const Share& share,
                                                              ShareKey encrypted_key);

// Opens a key of a share given to a group. Errors: "Failed to get address",
// "Failed to open address keys", "Failed to fetch groups", "Error getting
// public keys for group", "failed to open ShareKey" (each over its cause),
// and "Could not find invited group".
boost::asio::awaitable<base::Result<ShareKey>> open_group_share_key(const KivoClient& client,
                                                                    ShareKey encrypted_key, std::string address_id,
                                                                    std::string group_id);

// A command that opens the keys of many shares writes them to the local
// database in one transaction: between `begin_share_key_batch` and
// `commit_share_key_batch` on a client (any copy of it), `open_share_keys`
// holds the keys it opened in the batch instead of writing them, and finds
// them there before it looks in the database. The commit writes every held
// share at once and ends the batch; keys opened before an opening failed
// are written all the same. A failed write is only logged, as a single
// share's is. Beginning a batch while one is open keeps that one.
boost::asio::awaitable<void> begin_share_key_batch(const KivoClient& client);
boost::asio::awaitable<void> commit_share_key_batch(const KivoClient& client);

// The decrypted key of every rotation of the share. Unless
// `skip_local_keys`, the keys stored in the local database (or held in the
// client's open batch) are returned when there are any (ascending
// rotation); otherwise every key is fetched, opened in the service's order
// and the set is stored (or held in the batch). Errors: those of
// `get_share_keys`, unchanged; "Error getting share" and "Error opening
// share key" over their causes. A failed store is only logged.
boost::asio::awaitable<base::Result<std::vector<ShareKey>>> open_share_keys(const KivoClient& client,
                                                                            std::string share_id,
                                                                            bool skip_local_keys);

// The decrypted key of one rotation: from the stored keys, else (once) from
// a fresh opening of all keys with the stored ones skipped. Error: "Could
// not find share key for rotation", or the openings' own errors.
boost::asio::awaitable<base::Result<ShareKey>> open_share_key_for_rotation(const KivoClient& client,
                                                                           std::string share_id,
                                                                           std::uint8_t key_rotation);

// The key with the greatest rotation; among equal rotations the later one in
// the list. "No latest ShareKey" for an empty list.
base::Result<const ShareKey*> newest_share_key(const std::vector<ShareKey>& keys);

// What a caller says when a step of opening the newest share key fails.
struct NewestShareKeyContexts {
  std::string_view keys;                 // over the key listing's error
  std::optional<std::string_view> none;  // a share without keys; absent: "No latest ShareKey"
  std::string_view open;                 // over the opening's error
};

// The share's key of the highest rotation (`newest_share_key` over
// `get_share_keys`), opened by `open_share_key_for_rotation`; the encrypted
// list is wiped on every path.
boost::asio::awaitable<base::Result<ShareKey>> open_newest_share_key(const KivoClient& client,
                                                                     const std::string& share_id,
                                                                     const NewestShareKeyContexts& contexts);

}  // namespace kivo
