#include "kivo/api/share.h"

namespace kivo::api {

base::Result<ShareMember> share_member_from_response(ShareMemberResponse response) {
  auto target = target_type_from_code(response.target_type);
  if (!target) return base::fail(std::move(target.error()).context("Invalid target type"));
  ShareRole role = response.owner ? ShareRole{ShareRole::Kind::Owner, {}, 0}
                                  : ShareRole::from_share_role_id(response.share_role_id, response.permission);
  return ShareMember{std::move(response.share_id), std::move(response.user_email), std::move(response.user_name),
                     std::move(role), response.is_group_share, *target};
}

}  // namespace kivo::api
