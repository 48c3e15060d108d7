// Key salts and key passphrases: the passphrases that unlock the user keys,
// produced once after login and kept in "passphrases.enc" (a local-key blob
// around a compact JSON array of {"key_id","passphrase"} records, the
// passphrase bytes in padded standard base64), so later runs open the user
// keys without the key password.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "kivo/account/user_keys.h"
#include "kivo/api/key.h"
#include "kivo/client_fwd.h"
#include "kivo/pgp/account.h"

namespace kivo {

// GET /core/v4/keys/salts, in the service's order. A non-2xx answer gives
// "HTTP Status: {}" with the bare number.
boost::asio::awaitable<base::Result<std::vector<api::KeySaltResponse>>> fetch_key_salts(const KivoClient& client);

// Salts fetched, one passphrase derived per salted key, stored. Errors:
// "failed to fetch salts", "failed to generate passphrases", "failed to
// store passphrases" (each over the cause).
boost::asio::awaitable<base::Result<void>> setup_key_passphrases(const KivoClient& client,
                                                                 base::SecretBytes key_password);

// The same passphrase stored for every locked user key; no salts. Errors:
// "failed to load user keys", "failed to store passphrases".
boost::asio::awaitable<base::Result<void>> store_passphrase_for_all_user_keys(const KivoClient& client,
                                                                              base::SecretBytes passphrase);

// Writes the map to "passphrases.enc", replacing the file; returns the
// entries in the order written. Errors: "failed to serialize passphrases",
// "failed to encrypt passphrases", "failed to store passphrases".
boost::asio::awaitable<base::Result<std::vector<KeyPassphrase>>> store_key_passphrases(
    pgp::KeyPassphraseMap passphrases, const KivoClient& client);

}  // namespace kivo
