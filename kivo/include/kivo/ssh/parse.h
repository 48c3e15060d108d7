// Reading the private-key texts that users store and import.
#pragma once

#include <string_view>

#include "base/result.h"
#include "kivo/ssh/key.h"

namespace kivo::ssh {

// Reads a private-key text in the first form that fits, in this order:
//   1. an OpenSSH private key (read_openssh_private_key): every type that
//      form carries, an encrypted key kept encrypted;
//   2. a PKCS#8 RSA key (label "PRIVATE KEY"; an encrypted PKCS#8 key has
//      another label and is refused);
//   3. a PKCS#1 RSA key (label "RSA PRIVATE KEY", without the legacy
//      encryption headers).
// An RSA key of 2 or 3 becomes an unencrypted key with an empty comment.
// Fails with "Failed to parse SSH private key" over the failure of 1 when no
// form fits, and with "Failed to convert RSA PEM key to SSH key format" over
// its cause when an RSA key has no SSH form (more than two primes).
// OpenSSL never prompts for a passphrase here: the DER is decoded directly.
base::Result<PrivateKey> parse_ssh_private_key(std::string_view text);

}  // namespace kivo::ssh
