// Session records: the web login's fork, the extra-password SRP exchange, the
// token login's session and the session lock. Tokens and passwords are kept
// in secret strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/secret.h"

namespace kivo::api {

// GET /auth/sessions/forks
struct SessionForkResponse {
  std::string user_code;
  std::string selector;
  static auto json_record() {
    using namespace base::json;
    return record<SessionForkResponse>("SessionForkResponse", field("UserCode", &SessionForkResponse::user_code),
                                       field("Selector", &SessionForkResponse::selector));
  }
};

// GET /auth/sessions/forks/{selector}: the session the browser handed over.
struct SessionResponse {
  std::string payload;  // base64 of the encrypted `SessionPayload`
  std::vector<std::string> scopes;
  std::string uid;
  std::string user_id;
  base::SecretString access_token;
  base::SecretString refresh_token;
  static auto json_record() {
    using namespace base::json;
    using R = SessionResponse;
    return record<R>("SessionResponse", field("Payload", &R::payload), field("Scopes", &R::scopes),
                     field("UID", &R::uid), field("UserID", &R::user_id), field("AccessToken", &R::access_token),
                     field("RefreshToken", &R::refresh_token));
  }
};

// The decrypted fork payload.
struct SessionPayload {
  base::SecretString key_password;
  static auto json_record() {
    using namespace base::json;
    return record<SessionPayload>("SessionPayload", field("keyPassword", &SessionPayload::key_password));
  }
};

struct ExtraPasswordSrpInfo {
  std::string modulus;
  std::string server_ephemeral;
  std::string srp_session_id;
  std::uint8_t version = 0;
  std::string srp_salt;
  static auto json_record() {
    using namespace base::json;
    using R = ExtraPasswordSrpInfo;
    return record<R>("ExtraPasswordSrpInfo", field("Modulus", &R::modulus),
                     field("ServerEphemeral", &R::server_ephemeral), field("SrpSessionID", &R::srp_session_id),
                     field("Version", &R::version), field("SrpSalt", &R::srp_salt));
  }
};

// GET /kivo/v1/user/srp/info
struct ExtraPasswordSrpResponse {
  ExtraPasswordSrpInfo srp_data;
  static auto json_record() {
    using namespace base::json;
    return record<ExtraPasswordSrpResponse>("ExtraPasswordSrpResponse",
                                            field("SRPData", &ExtraPasswordSrpResponse::srp_data));
  }
};

// POST /kivo/v1/user/srp/auth
struct ExtraPasswordSrpAuthRequest {
  std::string client_ephemeral;
  std::string client_proof;
  std::string srp_session_id;
  static auto json_record() {
    using namespace base::json;
    using R = ExtraPasswordSrpAuthRequest;
    return record<R>("ExtraPasswordSrpAuthRequest", field("ClientEphemeral", &R::client_ephemeral),
                     field("ClientProof", &R::client_proof), field("SrpSessionID", &R::srp_session_id));
  }
};

struct PersonalAccessTokenSession {
  std::string session_uid;
  base::SecretString access_token;
  base::SecretString refresh_token;
  std::optional<std::int64_t> access_expiration_time;
  std::optional<std::int64_t> refresh_expiration_time;
  std::vector<std::string> scopes;
  static auto json_record() {
    using namespace base::json;
    using R = PersonalAccessTokenSession;
    return record<R>("PersonalAccessTokenSession", field("SessionUID", &R::session_uid),
                     field("AccessToken", &R::access_token), field("RefreshToken", &R::refresh_token),
                     field("AccessExpirationTime", &R::access_expiration_time),
                     field("RefreshExpirationTime", &R::refresh_expiration_time), field("Scopes", &R::scopes));
  }
};

// POST /account/v4/personal-access-token/session, a 2xx answer.
struct PersonalAccessTokenSessionResponse {
  PersonalAccessTokenSession session;
  static auto json_record() {
    using namespace base::json;
    return record<PersonalAccessTokenSessionResponse>("PersonalAccessTokenSessionResponse",
                                                      field("Session", &PersonalAccessTokenSessionResponse::session));
  }
};

// The token login's body: the token's text part, before "::".
struct PersonalAccessTokenSessionRequest {
  base::SecretString token;
  static auto json_record() {
    using namespace base::json;
    return record<PersonalAccessTokenSessionRequest>("PersonalAccessTokenSessionRequest",
                                                     field("Token", &PersonalAccessTokenSessionRequest::token));
  }
};

// The session lock's state.
struct LockInfo {
  bool exists = false;
  std::optional<std::uint32_t> unlocked_secs;
  static auto json_record() {
    using namespace base::json;
    return record<LockInfo>("LockInfo", field("Exists", &LockInfo::exists),
                            field("UnlockedSecs", &LockInfo::unlocked_secs));
  }
};

// GET /kivo/v1/user/session/lock/check
struct CheckSessionLockResponse {
  LockInfo lock_info;
  static auto json_record() {
    using namespace base::json;
    return record<CheckSessionLockResponse>("CheckSessionLockResponse",
                                            field("LockInfo", &CheckSessionLockResponse::lock_info));
  }
};

// POST /kivo/v1/user/session/lock
struct CreateSessionLockRequest {
  base::SecretString lock_code;
  std::uint32_t unlocked_secs = 300;
  static auto json_record() {
    using namespace base::json;
    return record<CreateSessionLockRequest>("CreateSessionLockRequest",
                                            field("LockCode", &CreateSessionLockRequest::lock_code),
                                            field("UnlockedSecs", &CreateSessionLockRequest::unlocked_secs));
  }
};

// POST /kivo/v1/user/session/lock/unlock and DELETE /kivo/v1/user/session/lock
struct SessionLockCodeRequest {
  base::SecretString lock_code;
  static auto json_record() {
    using namespace base::json;
    return record<SessionLockCodeRequest>("SessionLockCodeRequest",
                                          field("LockCode", &SessionLockCodeRequest::lock_code));
  }
};

}  // namespace kivo::api
