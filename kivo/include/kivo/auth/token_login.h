// The core library's login with a personal access token.
//
// The token text is "zrt_..." (the token part, sent to the service), "::",
// and the token's key (kept on this machine). The service opens a session
// for the token part; the session is stored with the account type
// `PersonalAccessToken`, switched to `AgentSession` when the token's own
// record carries the agent flag. The key is handed back to the caller, who
// keeps it for later commands before the session is written.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "base/result.h"
#include "base/secret.h"
#include "kivo/api/session.h"
#include "kivo/auth/login_inputs.h"
#include "kivo/auth/store.h"
#include "kivo/client_fwd.h"
#include "tavik/client/client.h"
#include "tavik/common/auth.h"
#include "tavik/sessions/session.h"

namespace kivo::personal_access_token {

inline constexpr std::string_view kAlreadyAuthenticatedNotice =
    "Client is already authenticated. Log out if you want to log in again";
inline constexpr std::string_view kInvalidTokenMessage =
    "This personal access token is invalid, expired or has been deleted.";

struct TokenLogin {
  std::shared_ptr<KivoClient> client;
  base::SecretBytes token_key;
};

// POST /account/v4/personal-access-token/session with the token part, through
// the given (unauthenticated) session.
boost::asio::awaitable<base::Result<api::PersonalAccessTokenSession>> request_personal_access_token_session(
    const tavik::Session& session, const base::SecretString& token);

struct TokenCredentials {
  tavik::SessionCredentials credentials;
  base::SecretBytes token_key;
};

// Parses the text, asks the service for the token's session and turns the
// answer into session credentials (the session UID as user id and UID).
boost::asio::awaitable<base::Result<TokenCredentials>> create_personal_access_token_credentials(
    const tavik::Session& session, const base::SecretString& token_text);

// The login up to the service's session: refuses over a whole session
// (`auth::has_whole_session`, kivo/auth/whole_session.h), takes the token
// from the credential provider when none is given, holds the store's writes
// back (`auth::hold_session_writes`), asks the service for the token's
// session over a temporary one and stores it in memory only, and makes the
// core client. The caller stores the token's key, then writes the session
// (`auth::persist_session_after_login`). A failure once the writes are held
// leaves them held: the caller ends the service's session, if any, and
// abandons it.
boost::asio::awaitable<base::Result<TokenLogin>> authenticate_personal_access_token(
    const auth::LoginContext& context, tavik::Client api_client, std::optional<base::SecretString> token_text,
    std::shared_ptr<ClientFeatures> features, std::shared_ptr<auth::SharedSessionStore> store);

// Looks up the token's own record and sets the account type of the store's
// session and of `client`: `AgentSession` when the record carries the agent
// flag, `PersonalAccessToken` otherwise (a lookup that fails is logged as a
// warning and taken as no flag).
boost::asio::awaitable<void> apply_personal_access_token_flags(KivoClient& client, auth::SharedSessionStore& store);

}  // namespace kivo::personal_access_token
