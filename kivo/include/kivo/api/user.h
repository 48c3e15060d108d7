// What the service tells about the account behind the session: the user, the
// token of a token session, the access information with the plan, and the
// account settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "kivo/api/token.h"

namespace kivo::api {

// GET /core/v4/users
struct UserResponse {
  std::string id;
  std::optional<std::string> name;
  std::string email;
  static auto json_record() {
    using namespace base::json;
    return record<UserResponse>("UserResponse", field("ID", &UserResponse::id), field("Name", &UserResponse::name),
                                field("Email", &UserResponse::email));
  }
};

struct GetUserResponse {
  UserResponse user;
  static auto json_record() {
    using namespace base::json;
    return record<GetUserResponse>("GetUserResponse", field("User", &GetUserResponse::user));
  }
};

// GET /account/v4/personal-access-token/self
// The identifier is optional here: only `agent monitor` needs it, and a
// login must not depend on how the answer names it.
struct PersonalAccessTokenSelfData {
  std::optional<std::string> personal_access_token_id;
  std::string name;
  std::optional<std::int64_t> expire_time;
  std::optional<PersonalAccessTokenFlags> flags;
  static auto json_record() {
    using namespace base::json;
    using R = PersonalAccessTokenSelfData;
    return record<R>("PersonalAccessTokenSelfData", field("PersonalAccessTokenID", &R::personal_access_token_id),
                     field("Name", &R::name), field("ExpireTime", &R::expire_time), field("Flags", &R::flags));
  }
};

struct PersonalAccessTokenSelfResponse {
  PersonalAccessTokenSelfData personal_access_token;
  static auto json_record() {
    using namespace base::json;
    return record<PersonalAccessTokenSelfResponse>(
        "PersonalAccessTokenSelfResponse",
        field("PersonalAccessToken", &PersonalAccessTokenSelfResponse::personal_access_token));
  }
};

// The plan's kind travels as "free", "plus" or "business" (or {"plus": null}).
enum class PlanType { Free, Plus, Business };
struct PlanTypeCodec {
  static base::Result<PlanType> read(base::json::Reader& r);
  static void write(base::json::Writer& w, PlanType type);
};
std::string_view plan_type_name(PlanType type);

struct KivoPlan {
  PlanType plan_type = PlanType::Free;
  std::string internal_name;
  std::string display_name;
  bool manage_subscription = false;
  std::optional<std::uint64_t> subscription_end;
  bool subscription_renewal = false;
  std::optional<std::string> subscription_coupon;
  std::optional<std::string> subscription_offer;
  bool hide_upgrade = false;
  std::optional<std::uint64_t> trial_end;
  std::optional<std::uint16_t> vault_limit;
  std::optional<std::uint16_t> alias_limit;
  std::optional<std::uint16_t> totp_limit;
  bool manage_alias = false;
  bool storage_allowed = false;
  std::uint64_t storage_max_file_size = 0;
  std::uint64_t storage_used = 0;
  std::uint64_t storage_quota = 0;
  static auto json_record() {
    using namespace base::json;
    using R = KivoPlan;
    return record<R>("KivoPlan", field<PlanTypeCodec>("Type", &R::plan_type),
                     field("InternalName", &R::internal_name), field("DisplayName", &R::display_name),
                     field("ManageSubscription", &R::manage_subscription),
                     field("SubscriptionEnd", &R::subscription_end),
                     field("SubscriptionRenewal", &R::subscription_renewal),
                     field("SubscriptionCoupon", &R::subscription_coupon),
                     field("SubscriptionOffer", &R::subscription_offer), field("HideUpgrade", &R::hide_upgrade),
                     field("TrialEnd", &R::trial_end), field("VaultLimit", &R::vault_limit),
                     field("AliasLimit", &R::alias_limit), field("TotpLimit", &R::totp_limit),
                     field("ManageAlias", &R::manage_alias), field("StorageAllowed", &R::storage_allowed),
                     field("StorageMaxFileSize", &R::storage_max_file_size), field("StorageUsed", &R::storage_used),
                     field("StorageQuota", &R::storage_quota));
  }
};

struct MonitorStatus {
  bool ostrel_address = false;
  bool aliases = false;
  static auto json_record() {
    using namespace base::json;
    return record<MonitorStatus>("MonitorStatus", field("OstrelAddress", &MonitorStatus::ostrel_address),
                                 field("Aliases", &MonitorStatus::aliases));
  }
};

struct UserDataSettings {
  std::optional<std::string> default_share_id;
  bool alias_sync_enabled = false;
  std::uint16_t pending_alias_to_sync = 0;
  static auto json_record() {
    using namespace base::json;
    using R = UserDataSettings;
    return record<R>("UserDataSettings", field("DefaultShareID", &R::default_share_id),
                     field("AliasSyncEnabled", &R::alias_sync_enabled),
                     field("PendingAliasToSync", &R::pending_alias_to_sync));
  }
};

struct UserInfo {
  KivoPlan plan;
  MonitorStatus monitor;
  std::uint16_t pending_invites = 0;
  std::uint16_t waiting_new_user_invites = 0;
  UserDataSettings user_data;
  static auto json_record() {
    using namespace base::json;
    return record<UserInfo>("UserInfo", field("Plan", &UserInfo::plan), field("Monitor", &UserInfo::monitor),
                            field("PendingInvites", &UserInfo::pending_invites),
                            field("WaitingNewUserInvites", &UserInfo::waiting_new_user_invites),
                            field("UserData", &UserInfo::user_data));
  }
};

// GET /kivo/v1/user/access
struct GetUserInfoResponse {
  UserInfo access;
  static auto json_record() {
    using namespace base::json;
    return record<GetUserInfoResponse>("GetUserInfoResponse", field("Access", &GetUserInfoResponse::access));
  }
};

// GET /core/v4/settings: stored events are sent only when `Telemetry` is 1.
struct AccountUserSettingsResponse {
  std::uint8_t telemetry = 0;
  static auto json_record() {
    using namespace base::json;
    return record<AccountUserSettingsResponse>("AccountUserSettingsResponse",
                                               field("Telemetry", &AccountUserSettingsResponse::telemetry));
  }
};

}  // namespace kivo::api
