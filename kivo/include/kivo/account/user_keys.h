// The user keys: the account's own OpenPGP private keys, at the top of the key
// chain.
//
// The locked keys come from the key-cache file "user_keys.enc" when it can be
// read, else from the service (GET /core/v4/users), after which the file is
// written anew. The passphrases that unlock them come from "passphrases.enc",
// written at login. The unlocked keys live in the client's cache, so one
// client object unlocks them once. Both files are local-key blobs around
// compact JSON arrays. Log target: `kivo::user_keys`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "base/secret.h"
#include "kivo/api/key.h"
#include "kivo/client_fwd.h"
#include "kivo/pgp/account.h"

namespace kivo {

inline constexpr std::string_view kUserKeysFile = "user_keys.enc";
inline constexpr std::string_view kPassphrasesFile = "passphrases.enc";
inline constexpr std::string_view kRestrictedUserKeys =
    "Personal access tokens and agent sessions cannot perform user key operations";

// The unlocked user keys as the cache keeps them (copied with `clone`).
struct UserKeyList {
  std::vector<pgp::UnlockedKeyPair> keys;

  UserKeyList() = default;
  explicit UserKeyList(std::vector<pgp::UnlockedKeyPair> k) : keys(std::move(k)) {}
  UserKeyList(UserKeyList&&) noexcept = default;
  UserKeyList& operator=(UserKeyList&&) noexcept = default;
  UserKeyList(const UserKeyList&) = delete;
  UserKeyList& operator=(const UserKeyList&) = delete;
  UserKeyList clone() const;
};

// The cache entry of the unlocked user keys.
struct UserKeysEntry {
  using Value = UserKeyList;
};

// One stored passphrase: the key ID and the passphrase bytes.
struct KeyPassphrase {
  std::string key_id;
  base::SecretBytes passphrase;
};

// The cached keys, loaded and unlocked on the first call per client object
// (under the cache's write lock, so concurrent callers load once).
boost::asio::awaitable<base::Result<std::vector<pgp::UnlockedKeyPair>>> get_user_keys(const KivoClient& client);

// A copy of the first user key. Errors: "Error getting user keys" over the
// cause; "Empty list of user keys".
boost::asio::awaitable<base::Result<pgp::UnlockedKeyPair>> first_user_key(const KivoClient& client);

// The loader behind `get_user_keys`: passphrases, locked keys, unlocking.
boost::asio::awaitable<base::Result<UserKeyList>> open_user_keys(std::shared_ptr<const KivoClient> client);

// From "user_keys.enc", else from the service (the file is then written). An
// unusable file is logged and fetched over; an empty cached list counts as
// a miss too, so a cache that once held no keys does not block every later
// load.
boost::asio::awaitable<base::Result<std::vector<api::LockedUserKey>>> get_locked_user_keys(
    const KivoClient& client);

// The cached list, nothing when there is no file, or the read's error.
boost::asio::awaitable<base::Result<std::optional<std::vector<api::LockedUserKey>>>> load_cached_user_keys(
    const KivoClient& client);

// GET /core/v4/users, as locked keys in the service's order.
boost::asio::awaitable<base::Result<std::vector<api::LockedUserKey>>> fetch_user_keys(const KivoClient& client);

// The passphrases of "passphrases.enc" in file order, duplicates kept.
boost::asio::awaitable<base::Result<std::vector<KeyPassphrase>>> load_key_passphrases(const KivoClient& client);

// The compact JSON array of "user_keys.enc".
base::SecretString serialize_locked_user_keys(const std::vector<api::LockedUserKey>& keys);
// The compact JSON array of "passphrases.enc".
base::SecretString serialize_key_passphrases(const std::vector<api::SerializedKeyPassphrase>& list);

// Key ID to passphrase; a later entry for an ID replaces (and wipes) the
// earlier one. Consumes the list.
pgp::KeyPassphraseMap build_passphrase_map(std::vector<KeyPassphrase> list);

// The private keys and the public keys of the pairs, two parallel lists in
// pair order; the source buffers are wiped.
std::pair<std::vector<base::SecretBytes>, std::vector<base::Bytes>> move_key_pairs(
    std::vector<pgp::UnlockedKeyPair> pairs);

}  // namespace kivo
