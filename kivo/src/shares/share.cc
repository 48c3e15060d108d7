#include "kivo/shares/share.h"

#include <fmt/format.h>

#include "kivo/api/answer.h"

namespace kivo {

base::Result<Share> decode_share_content(api::ShareResponse response, bool restricted) {
  Share share;
  if (response.content && response.content_key_rotation && response.content_format_version) {
    auto bytes = decode_base64(*response.content);
    if (!bytes) return base::fail(std::move(bytes.error()).context("Error decoding share content"));
    share.content = ShareContent{std::move(*bytes), *response.content_key_rotation, *response.content_format_version};
  }

  if (response.owner && !restricted) {
    share.role = api::ShareRole{api::ShareRole::Kind::Owner, {}, 0};
  } else {
    share.role = api::ShareRole::from_share_role_id(response.share_role_id, response.permission);
  }
  share.permission = api::share_role_permission(share.role);

  if ((response.flags & 1) != 0) share.flags.push_back(0);
  if ((response.flags & 2) != 0) share.flags.push_back(1);

  switch (response.target_type) {
    case 1:
      share.target = ShareTarget{api::TargetType::Vault, {}, response.target_id};
      break;
    case 2:
      share.target = ShareTarget{api::TargetType::Item, response.vault_id, response.target_id};
      break;
    case 3:
      share.target = ShareTarget{api::TargetType::Folder, response.vault_id, response.target_id};
      break;
    default:
      return base::fail(fmt::format("Invalid share type {}", response.target_type));
  }

  share.share_id = std::move(response.share_id);
  share.address_id = std::move(response.address_id);
  share.vault_id = std::move(response.vault_id);
  share.group_id = std::move(response.group_id);
  return share;
}

}  // namespace kivo
