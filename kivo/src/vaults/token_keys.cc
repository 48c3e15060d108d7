/*
 * Encrypts share keys under a token key and returns them base64-encoded with their rotations, in
 * input order. The plain keys are wiped on the way.
 */
#include "kivo/vaults/token_keys.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/log.h"
#include "kivo/crypto/symmetric.h"

namespace kivo {

base::Result<std::vector<SealedShareKey>> seal_share_keys_for_token(std::vector<ShareKey> keys,
                                                                    std::span<const std::uint8_t> token_key,
                                                                    SealedKeyKind kind) {
  // Affects the wording of messages alone; both kinds are sealed alike.
  const char* what = kind == SealedKeyKind::Item ? "item" : "vault";
  std::vector<SealedShareKey> out;
  for (ShareKey& k : keys) {
    auto blob = encrypt_symmetric(k.key.span(), token_key, EncryptionTagKind::ShareKey);
    const std::uint8_t rotation = k.key_rotation;
    // Wiped before the result is checked, so a failed encryption clears this key too.
    zeroize_key_buffer(k);
    if (!blob) {
      LOG_ERROR("kivo::personal_access_token::grant", "Error encrypting {} key: {}", what, blob.error().message());
      // Covers the keys not yet reached; wiping the earlier ones again does no harm.
      for (ShareKey& rest : keys) zeroize_key_buffer(rest);
      return base::fail(fmt::format("Error encrypting {} key", what));
    }
    out.push_back(SealedShareKey{rotation, base::base64_encode(*blob)});
  }
  return out;
}

}  // namespace kivo
