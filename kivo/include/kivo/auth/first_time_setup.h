// What a login leaves behind so that later commands can open the account's
// keys without asking again.
//
// After a web login the key password becomes the passphrase of every user
// key, kept in "passphrases.enc". After a login with a personal access token
// the token's key is sealed under the local key and written to "pat_key"
// (`store_pat_key`, personal_access_token/token_key.h); nothing here logs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <variant>

#include "base/result.h"
#include "base/secret.h"
#include "kivo/client_fwd.h"

namespace kivo {

// What the login produced.
struct FirstTimeSetupInput {
  // The key password received with a web login.
  struct KeyPassword {
    base::SecretString password;
  };
  // The key part of the personal access token used to log in.
  struct TokenKey {
    base::SecretBytes key;
  };
  std::variant<KeyPassword, TokenKey> value;

  static FirstTimeSetupInput key_password(base::SecretString password) {
    return FirstTimeSetupInput{KeyPassword{std::move(password)}};
  }
  static FirstTimeSetupInput token_key(base::SecretBytes key) { return FirstTimeSetupInput{TokenKey{std::move(key)}}; }
};

// Stores what the login produced. The key password is not checked against
// the keys: a wrong one shows only when a later command fails to unlock them.
// Errors, outermost first:
//   "Error setting up key passphrases" over "failed to load user keys" or
//     "failed to store passphrases" (each over its cause);
//   "Error setting up Personal Access Token key" over the key provider's
//     error, "Error encrypting personal access token key with local key:
//     {cipher error}", or "Error storing personal access token key" over the
//     file error.
boost::asio::awaitable<base::Result<void>> first_time_setup(const KivoClient& client, FirstTimeSetupInput input);

}  // namespace kivo
