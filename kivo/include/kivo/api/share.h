// Shares, their members and keys, vault creation and the share bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "kivo/api/common.h"

namespace kivo::api {

// One share that the user holds.
struct ShareResponse {
  std::string share_id;
  std::string address_id;
  std::string vault_id;
  std::uint8_t target_type = 0;
  std::string target_id;
  bool owner = false;
  std::uint16_t permission = 0;
  std::string share_role_id;
  std::optional<std::string> content;
  std::optional<std::uint8_t> content_key_rotation;
  std::optional<std::uint8_t> content_format_version;
  std::optional<std::int64_t> expire_time;
  std::int64_t create_time = 0;
  std::optional<std::string> group_id;
  std::uint64_t flags = 0;

  bool operator==(const ShareResponse&) const = default;
  static auto json_record() {
    using namespace base::json;
    using R = ShareResponse;
    return record<R>("ShareResponse", field("ShareID", &R::share_id), field("AddressID", &R::address_id),
                     field("VaultID", &R::vault_id), field("TargetType", &R::target_type),
                     field("TargetID", &R::target_id), field("Owner", &R::owner), field("Permission", &R::permission),
                     field("ShareRoleID", &R::share_role_id), field("Content", &R::content),
                     field("ContentKeyRotation", &R::content_key_rotation),
                     field("ContentFormatVersion", &R::content_format_version), field("ExpireTime", &R::expire_time),
                     field("CreateTime", &R::create_time), field("GroupID", &R::group_id),
                     defaulted("Flags", &R::flags));
  }
};

// GET /kivo/v1/share
struct GetSharesResponse {
  std::vector<ShareResponse> shares;
  static auto json_record() {
    using namespace base::json;
    return record<GetSharesResponse>("GetSharesResponse", field("Shares", &GetSharesResponse::shares));
  }
};

// One member of a shared vault or item.
struct ShareMemberResponse {
  std::string share_id;
  std::string user_name;
  std::string user_email;
  bool owner = false;
  std::uint8_t target_type = 0;
  std::uint16_t permission = 0;
  std::string share_role_id;
  bool is_group_share = false;
  static auto json_record() {
    using namespace base::json;
    using R = ShareMemberResponse;
    return record<R>("ShareMemberResponse", field("ShareID", &R::share_id), field("UserName", &R::user_name),
                     field("UserEmail", &R::user_email), field("Owner", &R::owner),
                     field("TargetType", &R::target_type), field("Permission", &R::permission),
                     field("ShareRoleID", &R::share_role_id), field("IsGroupShare", &R::is_group_share));
  }
};

// GET /kivo/v1/share/{share}/user and /kivo/v1/share/{share}/user/item/{item}
struct ShareMembersResponse {
  std::vector<ShareMemberResponse> shares;
  std::optional<std::string> last_token;
  static auto json_record() {
    using namespace base::json;
    return record<ShareMembersResponse>("ShareMembersResponse", field("Shares", &ShareMembersResponse::shares),
                                        field("LastToken", &ShareMembersResponse::last_token));
  }
};

// A member as the member commands print it.
struct ShareMember {
  std::string share_id;
  std::string email;
  std::string name;
  ShareRole role;
  bool is_group_share = false;
  TargetType target_type = TargetType::Vault;
  bool operator==(const ShareMember&) const = default;
};

// The owner flag wins over the role identifier; an unknown target type fails
// with "Invalid target type", caused by "Invalid target type: {}".
base::Result<ShareMember> share_member_from_response(ShareMemberResponse response);

struct CreateVaultResponseContent {
  std::string share_id;
  std::string vault_id;
  static auto json_record() {
    using namespace base::json;
    return record<CreateVaultResponseContent>("CreateVaultResponseContent",
                                              field("ShareID", &CreateVaultResponseContent::share_id),
                                              field("VaultID", &CreateVaultResponseContent::vault_id));
  }
};

// POST /kivo/v1/vault
struct CreateVaultResponse {
  CreateVaultResponseContent share;
  static auto json_record() {
    using namespace base::json;
    return record<CreateVaultResponse>("CreateVaultResponse", field("Share", &CreateVaultResponse::share));
  }
};

// The invite batches; 1000 is success, any other code "Received invalid code {}".
struct CreateInvitesResponse {
  std::uint32_t code = 0;
  static auto json_record() {
    using namespace base::json;
    return record<CreateInvitesResponse>("CreateInvitesResponse", field("Code", &CreateInvitesResponse::code));
  }
};

// One rotation of a share's key, encrypted for the user.
struct ShareKeyResponse {
  std::uint8_t key_rotation = 0;
  std::string key;
  std::int64_t create_time = 0;
  static auto json_record() {
    using namespace base::json;
    return record<ShareKeyResponse>("ShareKeyResponse", field("KeyRotation", &ShareKeyResponse::key_rotation),
                                    field("Key", &ShareKeyResponse::key),
                                    field("CreateTime", &ShareKeyResponse::create_time));
  }
};

struct ShareKeyList {
  std::vector<ShareKeyResponse> keys;
  std::uint32_t total = 0;
  static auto json_record() {
    using namespace base::json;
    return record<ShareKeyList>("ShareKeyList", field("Keys", &ShareKeyList::keys),
                                field("Total", &ShareKeyList::total));
  }
};

// GET /kivo/v1/share/{share}/key
struct GetShareKeysResponse {
  ShareKeyList share_keys;
  static auto json_record() {
    using namespace base::json;
    return record<GetShareKeysResponse>("GetShareKeysResponse", field("ShareKeys", &GetShareKeysResponse::share_keys));
  }
};

// PUT /kivo/v1/vault/{share}
struct UpdateVaultRequest {
  std::string content;
  std::uint32_t content_format_version = 1;
  std::uint8_t key_rotation = 0;
  static auto json_record() {
    using namespace base::json;
    using R = UpdateVaultRequest;
    return record<R>("UpdateVaultRequest", field("Content", &R::content),
                     field("ContentFormatVersion", &R::content_format_version), field("KeyRotation", &R::key_rotation));
  }
};

// PUT /kivo/v1/share/{share}/user/{member_share}; the role change sends no expiry (`null`).
struct UpdateShareMemberRoleRequest {
  std::string share_role_id;
  std::optional<std::int64_t> expire_time;
  static auto json_record() {
    using namespace base::json;
    return record<UpdateShareMemberRoleRequest>("UpdateShareMemberRoleRequest",
                                                field("ShareRoleID", &UpdateShareMemberRoleRequest::share_role_id),
                                                field("ExpireTime", &UpdateShareMemberRoleRequest::expire_time));
  }
};

}  // namespace kivo::api
