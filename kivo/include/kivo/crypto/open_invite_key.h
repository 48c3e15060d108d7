// Opening the keys of a vault invite addressed to an existing user: each key
// was encrypted to the user's address key and signed by the inviter with
// the invite signature context, which is required here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "base/secret.h"
#include "kivo/pgp/account.h"
#include "kivo/pgp/native.h"

namespace kivo::crypto {

// The signature context of invite keys.
inline constexpr std::string_view kInviteSignatureContext = "zbzb.jxwfbx.csbzx.cpjovyix-elrc";

struct InviteKeyEntry {
  base::Bytes key;  // the encrypted key, unarmored
  std::uint8_t key_rotation = 0;
};

struct OpenedInviteKey {
  base::SecretBytes key;
  std::uint8_t key_rotation = 0;
};

// One opened key per entry, in order; every address key is tried on every
// entry. Error: "Error decrypting invite key" over the provider's error (no
// partial result). No entries: an empty result without a provider call.
boost::asio::awaitable<base::Result<std::vector<OpenedInviteKey>>> open_invite_key(
    std::vector<base::Bytes> verification_keys, std::shared_ptr<pgp::PgpProvider> provider,
    pgp::UnlockedAddressKeys decryption_keys, std::vector<InviteKeyEntry> entries);

}  // namespace kivo::crypto
