// Personal access tokens (agents are tokens whose flags say so), their access
// grants and the activity log of agent tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/secret.h"

namespace kivo::api {

// `KivoAgent` true marks a token that belongs to an agent.
struct PersonalAccessTokenFlags {
  bool kivo_agent = false;
  bool operator==(const PersonalAccessTokenFlags&) const = default;
  static auto json_record() {
    using namespace base::json;
    return record<PersonalAccessTokenFlags>("PersonalAccessTokenFlags",
                                            defaulted("KivoAgent", &PersonalAccessTokenFlags::kivo_agent));
  }
};

namespace list {
// One token of a list page.
struct PersonalAccessTokenData {
  std::string personal_access_token_id;
  std::string name;
  std::string personal_access_token_key;  // padded standard base64, encrypted with the primary user key
  std::optional<std::int64_t> expire_time;
  std::int64_t create_time = 0;
  std::int64_t modify_time = 0;
  std::optional<PersonalAccessTokenFlags> flags;

  bool is_agent() const { return flags && flags->kivo_agent; }
  static auto json_record() {
    using namespace base::json;
    using R = PersonalAccessTokenData;
    return record<R>("PersonalAccessTokenData", field("PersonalAccessTokenID", &R::personal_access_token_id),
                     field("Name", &R::name), field("PersonalAccessTokenKey", &R::personal_access_token_key),
                     field("ExpireTime", &R::expire_time), field("CreateTime", &R::create_time),
                     field("ModifyTime", &R::modify_time), field("Flags", &R::flags));
  }
};
}  // namespace list

namespace create {
// The token just created; `Token` is the first half of the token text.
struct PersonalAccessTokenData {
  std::string personal_access_token_id;
  std::string name;
  std::string personal_access_token_key;
  std::optional<std::int64_t> expire_time;
  std::int64_t create_time = 0;
  std::int64_t modify_time = 0;
  base::SecretString token;
  static auto json_record() {
    using namespace base::json;
    using R = PersonalAccessTokenData;
    return record<R>("PersonalAccessTokenData", field("PersonalAccessTokenID", &R::personal_access_token_id),
                     field("Name", &R::name), field("PersonalAccessTokenKey", &R::personal_access_token_key),
                     field("ExpireTime", &R::expire_time), field("CreateTime", &R::create_time),
                     field("ModifyTime", &R::modify_time), field("Token", &R::token));
  }
};
}  // namespace create

struct PersonalAccessTokensWrapper {
  std::vector<list::PersonalAccessTokenData> personal_access_tokens;
  std::int64_t total = 0;
  std::optional<std::string> last_token;
  static auto json_record() {
    using namespace base::json;
    using R = PersonalAccessTokensWrapper;
    return record<R>("PersonalAccessTokensWrapper", field("PersonalAccessTokens", &R::personal_access_tokens),
                     field("Total", &R::total), field("LastToken", &R::last_token));
  }
};

// GET /account/v4/personal-access-token
struct ListPersonalAccessTokensResponse {
  PersonalAccessTokensWrapper personal_access_tokens;
  static auto json_record() {
    using namespace base::json;
    return record<ListPersonalAccessTokensResponse>(
        "ListPersonalAccessTokensResponse",
        field("PersonalAccessTokens", &ListPersonalAccessTokensResponse::personal_access_tokens));
  }
};

// POST /account/v4/personal-access-token
struct CreatePersonalAccessTokenResponseData {
  create::PersonalAccessTokenData personal_access_token;
  static auto json_record() {
    using namespace base::json;
    return record<CreatePersonalAccessTokenResponseData>(
        "CreatePersonalAccessTokenResponseData",
        field("PersonalAccessToken", &CreatePersonalAccessTokenResponseData::personal_access_token));
  }
};

struct RenewedPersonalAccessTokenData {
  base::SecretString token;
  static auto json_record() {
    using namespace base::json;
    return record<RenewedPersonalAccessTokenData>("RenewedPersonalAccessTokenData",
                                                  field("Token", &RenewedPersonalAccessTokenData::token));
  }
};

// POST /account/v4/personal-access-token/{id}
struct RenewPersonalAccessTokenResponseData {
  RenewedPersonalAccessTokenData personal_access_token;
  static auto json_record() {
    using namespace base::json;
    return record<RenewPersonalAccessTokenResponseData>(
        "RenewPersonalAccessTokenResponseData",
        field("PersonalAccessToken", &RenewPersonalAccessTokenResponseData::personal_access_token));
  }
};

// The create body. `Flags` is written only for an agent, as {"KivoAgent":true}.
struct CreatePersonalAccessTokenRequest {
  std::string name;
  std::string personal_access_token_key;
  std::int64_t expire_time = 0;
  std::vector<std::string> products{"kivo"};
  std::optional<PersonalAccessTokenFlags> flags;
  static auto json_record() {
    using namespace base::json;
    using R = CreatePersonalAccessTokenRequest;
    return record<R>("CreatePersonalAccessTokenRequest", field("Name", &R::name),
                     field("PersonalAccessTokenKey", &R::personal_access_token_key),
                     field("ExpireTime", &R::expire_time), field("Products", &R::products),
                     field("Flags", &R::flags).skip_none());
  }
};

struct RenewPersonalAccessTokenRequest {
  std::int64_t expire_time = 0;
  static auto json_record() {
    using namespace base::json;
    return record<RenewPersonalAccessTokenRequest>("RenewPersonalAccessTokenRequest",
                                                   field("ExpireTime", &RenewPersonalAccessTokenRequest::expire_time));
  }
};

// One key of a grant: an opened share or item key sealed under the token key.
struct PersonalAccessTokenAccessKey {
  std::string key;  // standard base64 of the blob
  std::uint8_t key_rotation = 0;
  static auto json_record() {
    using namespace base::json;
    using R = PersonalAccessTokenAccessKey;
    return record<R>("PersonalAccessTokenAccessKey", field("Key", &R::key), field("KeyRotation", &R::key_rotation));
  }
};

// POST /kivo/v1/personal-access-token/{id}/access. `TargetID` only for an
// item grant.
struct GrantPersonalAccessTokenAccessRequest {
  std::string share_id;
  std::optional<std::string> target_id;
  std::uint8_t target_type = 1;
  std::string share_role_id;
  std::vector<PersonalAccessTokenAccessKey> keys;
  static auto json_record() {
    using namespace base::json;
    using R = GrantPersonalAccessTokenAccessRequest;
    return record<R>("GrantPersonalAccessTokenAccessRequest", field("ShareID", &R::share_id),
                     field("TargetID", &R::target_id).skip_none(), field("TargetType", &R::target_type),
                     field("ShareRoleID", &R::share_role_id), field("Keys", &R::keys));
  }
};

// One access grant of a token.
struct PersonalAccessTokenShare {
  std::string share_id;
  std::string parent_share_id;
  std::uint8_t target_type = 0;
  std::optional<std::string> target_id;
  std::string share_role_id;
  std::optional<std::int64_t> expire_time;
  static auto json_record() {
    using namespace base::json;
    using R = PersonalAccessTokenShare;
    return record<R>("PersonalAccessTokenShare", field("ShareID", &R::share_id),
                     field("ParentShareID", &R::parent_share_id), field("TargetType", &R::target_type),
                     field("TargetID", &R::target_id), field("ShareRoleID", &R::share_role_id),
                     field("ExpireTime", &R::expire_time));
  }
};

// GET /kivo/v1/personal-access-token/{id}/access
struct ListPersonalAccessTokenAccessResponse {
  std::vector<PersonalAccessTokenShare> shares;
  std::optional<std::string> last_token;
  static auto json_record() {
    using namespace base::json;
    return record<ListPersonalAccessTokenAccessResponse>(
        "ListPersonalAccessTokenAccessResponse", field("Shares", &ListPersonalAccessTokenAccessResponse::shares),
        field("LastToken", &ListPersonalAccessTokenAccessResponse::last_token));
  }
};

// The actions of an agent's activity log; any other number means `Unknown`.
enum class PatMonitorAction : std::uint64_t {
  Unknown = 0,
  VaultUpdate = 2,
  ItemCreate = 20,
  ItemUpdate = 21,
  ItemTrash = 22,
  ItemUntrash = 23,
  ItemSoftDelete = 24,
  ItemRead = 31,
};
PatMonitorAction pat_monitor_action_from_code(std::uint64_t code);
std::string_view pat_monitor_action_name(PatMonitorAction action);

struct PatMonitorApiRecord {
  std::string pat_monitor_record_id;
  std::uint64_t action = 0;
  std::string vault_id;
  std::optional<std::string> object_id;
  std::optional<std::string> payload;
  std::int64_t action_time = 0;
  static auto json_record() {
    using namespace base::json;
    using R = PatMonitorApiRecord;
    return record<R>("PatMonitorApiRecord", field("PatMonitorRecordID", &R::pat_monitor_record_id),
                     field("Action", &R::action), field("VaultID", &R::vault_id), field("ObjectID", &R::object_id),
                     field("Payload", &R::payload), field("ActionTime", &R::action_time));
  }
};

struct PatMonitorListApiActions {
  std::vector<PatMonitorApiRecord> records;
  std::optional<std::string> next_since;
  static auto json_record() {
    using namespace base::json;
    return record<PatMonitorListApiActions>("PatMonitorListApiActions",
                                            field("Records", &PatMonitorListApiActions::records),
                                            field("NextSince", &PatMonitorListApiActions::next_since));
  }
};

// GET /kivo/v1/pat/monitor/{id}
struct PatMonitorListApiResponse {
  PatMonitorListApiActions actions;
  static auto json_record() {
    using namespace base::json;
    return record<PatMonitorListApiResponse>("PatMonitorListApiResponse",
                                             field("Actions", &PatMonitorListApiResponse::actions));
  }
};

struct PatMonitorCreateApiRecord {
  std::string vault_id;
  std::optional<std::string> object_id;  // written as null for a vault action
  std::uint64_t action = 0;
  std::string payload;
  static auto json_record() {
    using namespace base::json;
    using R = PatMonitorCreateApiRecord;
    return record<R>("PatMonitorCreateApiRecord", field("VaultID", &R::vault_id), field("ObjectID", &R::object_id),
                     field("Action", &R::action), field("Payload", &R::payload));
  }
};

// POST /kivo/v1/pat/monitor
struct PatMonitorCreateApiRequest {
  std::vector<PatMonitorCreateApiRecord> records;
  static auto json_record() {
    using namespace base::json;
    return record<PatMonitorCreateApiRequest>("PatMonitorCreateApiRequest",
                                              field("Records", &PatMonitorCreateApiRequest::records));
  }
};

}  // namespace kivo::api
