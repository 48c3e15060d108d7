// Invites waiting for the user, addressed to one of the user's addresses or to
// a group of the user's organization.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace kivo::api {

// One key of the shared target, encrypted to the invited address's key.
struct InviteKeyResponse {
  std::string key;
  std::uint8_t key_rotation = 0;
  static auto json_record() {
    using namespace base::json;
    return record<InviteKeyResponse>("InviteKeyResponse", field("Key", &InviteKeyResponse::key),
                                     field("KeyRotation", &InviteKeyResponse::key_rotation));
  }
};

// A preview of the shared vault.
struct PendingInviteVaultData {
  std::string content;
  std::uint8_t content_key_rotation = 0;
  std::uint32_t member_count = 0;
  std::uint32_t item_count = 0;
  static auto json_record() {
    using namespace base::json;
    using R = PendingInviteVaultData;
    return record<R>("PendingInviteVaultData", field("Content", &R::content),
                     field("ContentKeyRotation", &R::content_key_rotation), field("MemberCount", &R::member_count),
                     field("ItemCount", &R::item_count));
  }
};

struct PendingInvite {
  std::string invite_token;
  std::uint8_t reminders_sent = 0;
  std::uint8_t target_type = 0;
  std::string target_id;
  std::string inviter_email;
  std::string invited_email;
  std::vector<InviteKeyResponse> keys;
  std::optional<PendingInviteVaultData> vault_data;
  static auto json_record() {
    using namespace base::json;
    using R = PendingInvite;
    return record<R>("PendingInvite", field("InviteToken", &R::invite_token),
                     field("RemindersSent", &R::reminders_sent), field("TargetType", &R::target_type),
                     field("TargetID", &R::target_id), field("InviterEmail", &R::inviter_email),
                     field("InvitedEmail", &R::invited_email), field("Keys", &R::keys),
                     field("VaultData", &R::vault_data));
  }
};

// GET /kivo/v1/invite
struct GetPendingInvitesResponse {
  std::vector<PendingInvite> invites;
  static auto json_record() {
    using namespace base::json;
    return record<GetPendingInvitesResponse>("GetPendingInvitesResponse",
                                             field("Invites", &GetPendingInvitesResponse::invites));
  }
};

struct GroupInviteContent {
  std::string inviter_email;
  std::string invited_group_id;
  std::string invited_email;
  std::uint8_t target_type = 0;
  std::uint8_t reminders_sent = 0;
  std::string invite_token;
  std::optional<PendingInviteVaultData> vault_data;
  std::vector<InviteKeyResponse> keys;
  bool is_group_owner = false;
  static auto json_record() {
    using namespace base::json;
    using R = GroupInviteContent;
    return record<R>("GroupInviteContent", field("InviterEmail", &R::inviter_email),
                     field("InvitedGroupID", &R::invited_group_id), field("InvitedEmail", &R::invited_email),
                     field("TargetType", &R::target_type), field("RemindersSent", &R::reminders_sent),
                     field("InviteToken", &R::invite_token), field("VaultData", &R::vault_data),
                     field("Keys", &R::keys), field("IsGroupOwner", &R::is_group_owner));
  }
};

struct GroupInvitesResponse {
  std::vector<GroupInviteContent> invites;
  static auto json_record() {
    using namespace base::json;
    return record<GroupInvitesResponse>("GroupInvitesResponse", field("Invites", &GroupInvitesResponse::invites));
  }
};

// GET /kivo/v1/invite/group: "Invites" holds the record whose "Invites" is the list.
struct GetGroupInvitesResponse {
  GroupInvitesResponse invites;
  static auto json_record() {
    using namespace base::json;
    return record<GetGroupInvitesResponse>("GetGroupInvitesResponse",
                                           field("Invites", &GetGroupInvitesResponse::invites));
  }
};

}  // namespace kivo::api
