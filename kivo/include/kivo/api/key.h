// The account's locked keys, its addresses, key salts, organization keys and
// public keys, and the two lists of the local key cache (`user_keys.enc` and
// `passphrases.enc`, stored as compact JSON under the local key).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/secret.h"

namespace kivo::api {

// A boolean that travels as the integer 0 or 1: read as an i32, any other
// number fails with "invalid bool value: {}".
struct IntBoolCodec {
  static base::Result<bool> read(base::json::Reader& r);
  static void write(base::json::Writer& w, bool v) { w.integer(v ? 1 : 0); }
};

// One locked OpenPGP key of the account (a user key or an address key).
struct Key {
  std::string id;
  std::string private_key;
  std::optional<std::string> token;      // address keys: the passphrase, encrypted to the user keys
  std::optional<std::string> signature;  // address keys: detached signature over the token
  bool primary = false;
  bool active = false;

  bool operator==(const Key&) const = default;
  static auto json_record() {
    using namespace base::json;
    return record<Key>("Key", field("ID", &Key::id), field("PrivateKey", &Key::private_key),
                       field("Token", &Key::token), field("Signature", &Key::signature),
                       field<IntBoolCodec>("Primary", &Key::primary), field<IntBoolCodec>("Active", &Key::active));
  }
};

// One of the user's e-mail addresses with its keys.
struct Address {
  std::string id;
  std::string email;
  std::vector<Key> keys;

  bool operator==(const Address&) const = default;
  static auto json_record() {
    using namespace base::json;
    return record<Address>("Address", field("ID", &Address::id), field("Email", &Address::email),
                           field("Keys", &Address::keys));
  }
};

// GET /addresses
struct GetRes {
  std::vector<Address> addresses;
  static auto json_record() {
    using namespace base::json;
    return record<GetRes>("GetRes", field("Addresses", &GetRes::addresses));
  }
};

struct UserKeysResponse {
  std::vector<Key> keys;
  static auto json_record() {
    using namespace base::json;
    return record<UserKeysResponse>("UserKeysResponse", field("Keys", &UserKeysResponse::keys));
  }
};

// GET /core/v4/users, as the user-key loader reads it.
struct GetUserKeysResponse {
  UserKeysResponse user;
  static auto json_record() {
    using namespace base::json;
    return record<GetUserKeysResponse>("GetUserKeysResponse", field("User", &GetUserKeysResponse::user));
  }
};

struct KeySaltResponse {
  std::string id;
  std::optional<std::string> key_salt;  // standard base64 of the 16-byte salt
  static auto json_record() {
    using namespace base::json;
    return record<KeySaltResponse>("KeySaltResponse", field("ID", &KeySaltResponse::id),
                                   field("KeySalt", &KeySaltResponse::key_salt));
  }
};

// GET /core/v4/keys/salts
struct GetKeySaltsResponse {
  std::vector<KeySaltResponse> key_salts;
  static auto json_record() {
    using namespace base::json;
    return record<GetKeySaltsResponse>("GetKeySaltsResponse", defaulted("KeySalts", &GetKeySaltsResponse::key_salts));
  }
};

// One entry of `user_keys.enc`.
struct LockedUserKey {
  std::string id;
  std::string private_key;
  std::optional<std::string> token;
  std::optional<std::string> signature;
  bool primary = false;
  bool active = false;

  bool operator==(const LockedUserKey&) const = default;
  static auto json_record() {
    using namespace base::json;
    using R = LockedUserKey;
    return record<R>("LockedUserKey", field("id", &R::id), field("private_key", &R::private_key),
                     field("token", &R::token), field("signature", &R::signature), field("primary", &R::primary),
                     field("active", &R::active));
  }
};

// One record per key, same order, fields copied.
std::vector<LockedUserKey> locked_user_keys_from(const std::vector<Key>& keys);

// One entry of `passphrases.enc`: the passphrase bytes in standard base64.
struct SerializedKeyPassphrase {
  std::string key_id;
  base::SecretString passphrase;

  bool operator==(const SerializedKeyPassphrase&) const = default;
  static auto json_record() {
    using namespace base::json;
    return record<SerializedKeyPassphrase>("SerializedKeyPassphrase",
                                           field("key_id", &SerializedKeyPassphrase::key_id),
                                           field("passphrase", &SerializedKeyPassphrase::passphrase));
  }
};

// The passphrase entry of one key: the bytes encoded as standard base64 with padding.
SerializedKeyPassphrase serialize_key_passphrase(std::string key_id, const base::SecretBytes& passphrase);
// Decodes an entry's passphrase; fails with "failed to decode passphrase".
base::Result<base::SecretBytes> decode_key_passphrase(const SerializedKeyPassphrase& entry);

// GET /core/v4/organizations/keys
struct OrganizationKey {
  std::optional<std::string> private_key;
  std::optional<std::string> token;
  std::optional<std::string> signature;
  bool passwordless = false;
  static auto json_record() {
    using namespace base::json;
    using R = OrganizationKey;
    return record<R>("OrganizationKey", field("PrivateKey", &R::private_key), field("Token", &R::token),
                     field("Signature", &R::signature), field("Passwordless", &R::passwordless));
  }
};

struct PublicAddressKeyResponse {
  std::string public_key;
  std::uint8_t primary = 0;  // exactly 1 marks the primary key

  bool operator==(const PublicAddressKeyResponse&) const = default;
  static auto json_record() {
    using namespace base::json;
    return record<PublicAddressKeyResponse>("PublicAddressKeyResponse",
                                            field("PublicKey", &PublicAddressKeyResponse::public_key),
                                            field("Primary", &PublicAddressKeyResponse::primary));
  }
};

struct AddressDataResponse {
  std::vector<PublicAddressKeyResponse> keys;
  static auto json_record() {
    using namespace base::json;
    return record<AddressDataResponse>("AddressDataResponse", field("Keys", &AddressDataResponse::keys));
  }
};

// GET /core/v4/keys/all
struct ActivePublicKeysResponse {
  AddressDataResponse address;
  static auto json_record() {
    using namespace base::json;
    return record<ActivePublicKeysResponse>("ActivePublicKeysResponse",
                                            field("Address", &ActivePublicKeysResponse::address));
  }
};

// Moves the first key whose `Primary` is 1 to the front; the others keep their order.
void order_primary_first(std::vector<PublicAddressKeyResponse>& keys);

}  // namespace kivo::api
