// Account key cryptography: key passphrases from the key password and the
// service's key salts, user keys unlocked with them, and address keys whose
// passphrases are tokens encrypted to the user keys and signed by them.
//
// `AccountCrypto` is stateless and shared through a dynamically dispatched
// handle; every operation works on the values passed in. The OpenPGP work
// uses the process's one default profile. Log target: `kivo::pgp::account`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "kivo/api/key.h"

namespace kivo::pgp {

// Key ID to passphrase (derived passphrases are 31 ASCII characters). The
// bytes are wiped when the map is dropped or an entry replaced.
using KeyPassphraseMap = std::unordered_map<std::string, base::SecretBytes>;

// One unlocked user key: both buffers binary OpenPGP, the private key with
// unprotected secret material. Both are wiped when dropped.
struct UnlockedKeyPair {
  base::SecretBytes public_key;
  base::SecretBytes private_key;
};

struct UnlockedAddressKey {
  std::string key_id;
  base::SecretBytes private_key;  // binary OpenPGP, unprotected
};

// Unlocked address keys by key ID, ascending.
using UnlockedAddressKeys = std::map<std::string, UnlockedAddressKey>;

// What user-key unlocking reads of a locked user key.
struct AccountKey {
  std::string id;
  std::string private_key;
  static AccountKey from(const api::LockedUserKey& key);
};

// Why the derivation of one passphrase failed.
struct KeyDerivationError {
  enum class Kind { KeyNotFound, KeyHasNoSalt, Base64Decode, Hash, HashDecode };
  Kind kind = Kind::KeyNotFound;
  std::string value;  // the key ID, or the inner error's text
  // "Could not find key with id {}", "Key with id {} has no salt value",
  // "Could not decode key salt: {}", "Failed to hash: {}", "Failed to decoded hash".
  std::string text() const;
};

// Why one key did not open with one passphrase; its debug form is what the
// log shows ("Unlock(KeyId(\"<key id>\"), <error>)", the key ID quoted and
// escaped).
struct KeyUnlockFailure {
  enum class Kind { Unlock, UnlockToken, MissingValue };
  Kind kind = Kind::Unlock;
  std::string key_id;
  std::string error;  // the OpenPGP layer's error, debug form
  std::string debug() const;
};

// One passphrase for `key_id` from the salts (scanned in order, first match).
std::expected<base::SecretBytes, KeyDerivationError> derive_key_passphrase(
    const std::vector<api::KeySaltResponse>& salts, std::string_view key_id, std::span<const std::uint8_t> password);

class AccountCrypto {
 public:
  virtual ~AccountCrypto() = default;

  // One passphrase per salted key (keys without a salt are skipped). Error:
  // "Failed to get salt for key" over the `KeyDerivationError`.
  virtual boost::asio::awaitable<base::Result<KeyPassphraseMap>> derive_key_passphrases(
      std::vector<api::KeySaltResponse> salts, base::SecretBytes key_password) = 0;

  // Every known passphrase tried on every key; the pairs in the order opened
  // (a key that two passphrases open appears twice). Errors: "Could not
  // decrypt any of the user keys", "Failed to export public key", "Failed to
  // export private key".
  virtual boost::asio::awaitable<base::Result<std::vector<UnlockedKeyPair>>> unlock_user_keys(
      std::vector<api::LockedUserKey> keys, KeyPassphraseMap passphrases) = 0;

  // `unlock_address_keys` with the pairs split into private and public keys.
  virtual boost::asio::awaitable<base::Result<UnlockedAddressKeys>> unlock_address_keys_with_user_keys(
      std::vector<UnlockedKeyPair> user_keys, std::vector<api::Key> address_keys) = 0;

  // Each address key's token decrypted with the first user key that opens it
  // and checked against the user public keys (detached signature when the
  // key has one, else inline). Error: "Error unlocking address key" over
  // "Unsupported address key", "Error importing public key", "No user key
  // could unlock address key with detached signature" or "... with embedded
  // signature".
  virtual boost::asio::awaitable<base::Result<UnlockedAddressKeys>> unlock_address_keys(
      std::vector<base::SecretBytes> user_private_keys, std::vector<base::SecretBytes> user_public_keys,
      std::vector<api::Key> address_keys) = 0;
};

// A shared handle to the account cryptography of this library.
std::shared_ptr<AccountCrypto> native_account_crypto();

}  // namespace kivo::pgp
