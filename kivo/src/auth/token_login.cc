#include "kivo/auth/token_login.h"

#include <fmt/format.h>

#include "base/error_text.h"
#include "base/escape.h"
#include "base/json.h"
#include "base/log.h"
#include "kivo/api/answer.h"
#include "kivo/api/error.h"
#include "kivo/auth/info.h"
#include "kivo/auth/personal_access_token.h"
#include "kivo/auth/whole_session.h"
#include "kivo/client.h"
#include "kivo/personal_access_token/token_key.h"
#include "tavik/client/client_sessions.h"

namespace kivo::personal_access_token {

namespace {

constexpr const char* kTarget = "kivo::auth::personal_access_token";
constexpr const char* kAuthenticatorTarget = "kivo::auth::authenticator";

base::Result<api::PersonalAccessTokenSession> read_session_answer(const tavik::HttpRes& res) {
  std::span<const std::uint8_t> body(res.body.data(), res.body.size());
  if (res.status >= 200 && res.status <= 299) {
    auto parsed = base::json::from_json<api::PersonalAccessTokenSessionResponse>(body);
    if (!parsed) {
      return base::fail(std::move(parsed.error()).context("Error parsing personal access token session response"));
    }
    return std::move(parsed->session);
  }
  log_api_error_body(res, kTarget);
  auto error = base::json::from_json<api::ApiErrorResponse>(body);
  if (!error) return base::fail(fmt::format("Bad response when creating Personal Access Token session: {}", res.status));
  if (error->error.find("Invalid or expired personal access token") != std::string::npos) {
    return base::fail(std::string(kInvalidTokenMessage));
  }
  // The service's own words, with nothing in them that could drive the
  // terminal or forge a line of the report.
  return base::fail(base::escape_controls(error->error));
}

}  // namespace

boost::asio::awaitable<base::Result<api::PersonalAccessTokenSession>> request_personal_access_token_session(
    const tavik::Session& session, const base::SecretString& token) {
  LOG_INFO(kTarget, "Creating personal access token session...");
  api::PersonalAccessTokenSessionRequest body{token.clone()};
  tavik::HttpReq req = tavik::set_json_body(
      tavik::new_request(tavik::Method::Post, "/account/v4/personal-access-token/session"), body);
  auto sending = session.send(std::move(req));
  auto res = co_await std::move(sending);
  if (!res) co_return base::fail(std::move(res.error()).context("Error requesting personal access token session"));
  co_return read_session_answer(*res);
}

boost::asio::awaitable<base::Result<TokenCredentials>> create_personal_access_token_credentials(
    const tavik::Session& session, const base::SecretString& token_text) {
  auto parsed = auth::parse_personal_access_token(token_text.view());
  if (!parsed) co_return base::fail(std::move(parsed.error()).context("Failed to parse personal access token token"));
  LOG_INFO(kTarget, "Personal access token token parsed successfully");
  auto requesting = request_personal_access_token_session(session, parsed->token);
  auto answer = co_await std::move(requesting);
  if (!answer) co_return base::fail(std::move(answer.error()).context("Error creating personal access token session"));
  LOG_INFO(kTarget, "Personal access token session created successfully");

  tavik::Scopes scopes(answer->scopes.begin(), answer->scopes.end());
  tavik::Tokens tokens{tavik::Tokens::Access{tavik::TokenText(std::move(answer->access_token)),
                                             tavik::TokenText(std::move(answer->refresh_token)), std::move(scopes)}};
  tavik::Auth auth = tavik::Auth::internal(answer->session_uid, answer->session_uid, std::move(tokens));
  auto credentials = tavik::session_credentials_from_auth(std::move(auth));
  if (!credentials) co_return base::fail("Failed to convert personal access token auth into credentials");
  co_return TokenCredentials{std::move(*credentials), std::move(parsed->key)};
}

boost::asio::awaitable<base::Result<TokenLogin>> authenticate_personal_access_token(
    const auth::LoginContext& context, tavik::Client api_client, std::optional<base::SecretString> token_text,
    std::shared_ptr<ClientFeatures> features, std::shared_ptr<auth::SharedSessionStore> store) {
  const tavik::SessionKey key;
  auto whole = co_await auth::has_whole_session(api_client, *features);
  if (!whole) co_return std::unexpected(std::move(whole.error()));
  if (*whole) {
    // A notice, not an error report: no password was entered.
    auto told = co_await context.event_handler->on_warning(std::string(kAlreadyAuthenticatedNotice));
    if (!told) co_return std::unexpected(std::move(told.error()));
    co_return base::fail("Already authenticated");
  }

  if (!token_text) {
    auto provided = co_await context.credential_provider->get_personal_access_token();
    if (!provided) co_return std::unexpected(std::move(provided.error()));
    token_text = std::move(*provided);
  }

  // Nothing of the login reaches the session file before the token's key
  // is stored: its temporary session, then the token's session, stay in
  // memory, and a logout that removes the directory meanwhile meets no
  // write of this process.
  auth::hold_session_writes(store->copy());
  store->set_account_type(AccountType::PersonalAccessToken);

  auto fresh = co_await tavik::new_session(api_client, key);
  if (!fresh) co_return base::fail(std::move(fresh.error()).context("Error creating session"));

  auto creating = create_personal_access_token_credentials(*fresh, *token_text);
  auto created = co_await std::move(creating);
  token_text.reset();
  if (!created) co_return base::fail(std::move(created.error()).context("Error in personal access token login flow"));

  // The temporary session carried only the token request; its record goes
  // before the token's session takes the slot.
  auto removed = co_await tavik::Session::remove_session_auth(*fresh);
  (void)removed;

  auto storing = tavik::new_session_with_credentials(api_client, key, std::move(created->credentials));
  auto stored = co_await std::move(storing);
  if (!stored) co_return base::fail(std::move(stored.error()).context("Error storing personal access token session"));

  std::shared_ptr<KivoClient> client = new_kivo_client(ApiClient{tavik::session_client(api_client)}, features,
                                                       AccountType::PersonalAccessToken, context.sdk, load_pat_key);
  co_return TokenLogin{std::move(client), std::move(created->token_key)};
}

boost::asio::awaitable<void> apply_personal_access_token_flags(KivoClient& client, auth::SharedSessionStore& store) {
  AccountType type = AccountType::PersonalAccessToken;
  auto self = co_await info::get_personal_access_token_self(client);
  if (!self) {
    LOG_WARN(kAuthenticatorTarget, "Failed to fetch PAT flags from self endpoint, defaulting to PersonalAccessToken: {}",
             base::format_with_causes(self.error()));
  } else if (self->flags && self->flags->kivo_agent) {
    type = AccountType::AgentSession;
  }
  store.set_account_type(type);
  if (type == AccountType::AgentSession) client.account_type = AccountType::AgentSession;
}

}  // namespace kivo::personal_access_token
