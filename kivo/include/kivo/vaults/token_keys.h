// A vault's share keys sealed for a personal access token: each opened key
// becomes a symmetric blob under the token's 32-byte key with the
// "sharekey" label, in standard base64, so that only the token opens it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "kivo/host/key_records.h"

namespace kivo {

struct SealedShareKey {
  std::uint8_t key_rotation = 0;
  std::string key;  // base64 of the blob
  bool operator==(const SealedShareKey&) const = default;
};

// Whose keys are sealed: a vault's share keys or one item's keys. Only the
// failure's wording differs.
enum class SealedKeyKind { Vault, Item };

// One sealed key per input key, in order; every input key is wiped. The
// first key that does not seal fails the whole call with "Error encrypting
// vault key" ("Error encrypting item key" for item keys) after an error
// line under `kivo::personal_access_token::grant`, and nothing sealed is
// kept.
base::Result<std::vector<SealedShareKey>> seal_share_keys_for_token(std::vector<ShareKey> keys,
                                                                    std::span<const std::uint8_t> token_key,
                                                                    SealedKeyKind kind = SealedKeyKind::Vault);

}  // namespace kivo
