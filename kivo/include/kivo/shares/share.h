// A share: the user's access to a vault, or to one item or folder inside a
// vault, decoded from the service's share record.
//
// The service sends the share's content (for a vault share, the vault's
// encrypted content) as base64 with the rotation of the share key that
// seals it and its format version; the three travel together or not at all.
// The role is taken from the owner flag and the role identifier, and the
// permission bits follow from the role.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "kivo/api/common.h"
#include "kivo/api/share.h"

namespace kivo {

// What the share points at. A vault share names the vault; an item or folder
// share names the vault it lives in and the item or folder.
struct ShareTarget {
  api::TargetType type = api::TargetType::Vault;
  std::string vault_id;   // item and folder shares only
  std::string target_id;  // the vault, item or folder
  bool operator==(const ShareTarget&) const = default;
};

// The share's encrypted content and the share key rotation that seals it.
struct ShareContent {
  base::Bytes content;
  std::uint8_t content_key_rotation = 0;
  std::uint8_t content_format_version = 0;
  bool operator==(const ShareContent&) const = default;
};

struct Share {
  std::string share_id;
  std::string address_id;  // the user's address through which the share is held
  std::string vault_id;
  ShareTarget target;
  api::ShareRole role;
  std::uint16_t permission = 0;  // from the role
  std::vector<std::uint8_t> flags;  // 0 when bit 0 of the record's flags is set, then 1 for bit 1
  std::optional<ShareContent> content;
  std::optional<std::string> group_id;  // present for a share given to a group
  bool operator==(const Share&) const = default;
};

// Decodes one share record. `restricted` is set in token and agent sessions,
// where the owner flag does not make the caller the owner. Errors: "Error
// decoding share content" over "Error decoding base64 data" over the
// decoder's message; "Invalid share type {}" for a target type other than
// 1, 2 or 3 (checked after the content).
base::Result<Share> decode_share_content(api::ShareResponse response, bool restricted);

}  // namespace kivo
