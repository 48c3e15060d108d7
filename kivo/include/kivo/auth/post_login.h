// What a web login prepares once the session exists: the account keys'
// passphrases from the key password, and a first vault when the account has
// none.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/result.h"
#include "base/secret.h"
#include "kivo/auth/client_builder.h"
#include "kivo/client_fwd.h"

namespace kivo::auth {

struct PostLoginOptions {
  std::string default_vault_name = std::string(kDefaultVaultName);
  bool create_default_vault = true;
};

// Errors: "Error performing first time setup", "Couldn't list vaults",
// "Error creating default vault args" or "Error creating default vault",
// each around its cause. The vault is created (after the permission check
// for vault creation) only when the account has no vault at all, whatever
// the existing vaults are called. Log target: `kivo::auth::post_login`.
boost::asio::awaitable<base::Result<void>> post_login_setup(const KivoClient& client, base::SecretString key_password,
                                                            PostLoginOptions options);

// The vault part of the set-up: a vault named `default_vault_name` when the
// vault list is empty; the errors as above, from "Couldn't list vaults" on.
boost::asio::awaitable<base::Result<void>> create_default_vault_if_missing(const KivoClient& context,
                                                                           std::string default_vault_name);

}  // namespace kivo::auth
