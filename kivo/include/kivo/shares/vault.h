// Vaults: shares whose target is a vault, with their decrypted content.
//
// A vault's visible properties (name, description, two display values) are
// the share's content: a `Vault` protobuf message sealed as a symmetric blob
// with the "vaultcontent" label under the share key of the content's key
// rotation. On the wire the message is
//
//   1: name (string)   2: description (string)
//   3: display (message: 1 value_1 int32, 2 value_2 int32)
//
// Fields of other numbers are accepted and dropped. This client always
// writes the display field, even when both values are 0.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/secret.h"

namespace kivo {

struct VaultContent {
  std::string name;
  std::string description;
  std::uint8_t display_value_1 = 0;  // 0 to 31
  std::uint8_t display_value_2 = 0;  // 0 to 11
  bool operator==(const VaultContent&) const = default;
};

struct OpenedVault {
  std::string vault_id;
  std::string share_id;
  VaultContent content;
  bool operator==(const OpenedVault&) const = default;
};

// The cache entry of the opened vault list; dropped with the share list.
struct VaultListEntry {
  using Value = std::vector<OpenedVault>;
};

// Decoded content bytes. Error: "Error decoding Vault from proto" over the
// wire error.
base::Result<VaultContent> decode_vault_content(std::span<const std::uint8_t> bytes);

}  // namespace kivo
