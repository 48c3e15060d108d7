#include "commands/session/login.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/output.h"
#include "base/process.h"
#include "base/session_dir.h"
#include "base/shown.h"
#include "client.h"
#include "features/session_dir.h"
#include "kivo/auth/first_time_setup.h"
#include "kivo/auth/info.h"
#include "kivo/auth/post_login.h"
#include "kivo/auth/token_login.h"
#include "kivo/auth/web_login.h"
#include "kivo/client.h"
#include "kivo/session/invalidated.h"
#include "storage/login_lock.h"

namespace kivo::cli {

LoginMethod choose_login_method(const std::optional<std::string>& pat) {
  if (pat) return LoginMethod::TokenFromOption;
  if (base::env_text(kPersonalAccessTokenVariable)) return LoginMethod::TokenFromEnvironment;
  return LoginMethod::Web;
}

boost::asio::awaitable<base::Result<void>> run_login_command(std::optional<std::string> pat, tavik::Client client,
                                                             std::shared_ptr<CliClientFeatures> features,
                                                             std::shared_ptr<auth::SharedSessionStore> store) {
  switch (choose_login_method(pat)) {
    case LoginMethod::TokenFromOption: {
      std::optional<base::SecretString> token = base::SecretString::take(std::move(*pat));
      co_return co_await login_with_personal_access_token(std::move(client), std::move(token), std::move(features),
                                                          std::move(store));
    }
    case LoginMethod::TokenFromEnvironment:
      co_return co_await login_with_personal_access_token(std::move(client), std::nullopt, std::move(features),
                                                          std::move(store));
    case LoginMethod::Web:
      break;
  }
  co_return co_await web_login(std::move(client), std::move(features), std::move(store));
}

bool login_lost_its_session(const std::string& session_dir, const base::Error& error) {
  // The service ended the session, and its local data went with it: that
  // failure says so itself.
  if (error.is<SessionInvalidatedError>()) return false;
  if (auth::is_session_removed(error)) return true;
  base::UniqueFd held = base::held_owned_dir(session_dir);
  return held && !base::still_there(held.get());
}

boost::asio::awaitable<base::Result<std::shared_ptr<KivoClient>>> set_up_personal_access_token_client(
    tavik::Client client, const auth::LoginContext& context, std::optional<base::SecretString> token,
    std::shared_ptr<CliClientFeatures> features, std::shared_ptr<auth::SharedSessionStore> store) {
  auto authenticating = personal_access_token::authenticate_personal_access_token(
      context, std::move(client), std::move(token), features, store);
  auto login = co_await std::move(authenticating);
  if (!login) co_return std::unexpected(std::move(login.error()));
  auto user_id = auth::current_session_user_id(*store);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  auto cli_features = cli_client_features(login->client->features);
  if (!cli_features) co_return std::unexpected(std::move(cli_features.error()));
  co_await init_user_storages(*cli_features, *user_id);
  auto setting_up = first_time_setup(*login->client, FirstTimeSetupInput::token_key(std::move(login->token_key)));
  auto set_up = co_await std::move(setting_up);
  if (!set_up) co_return base::fail(std::move(set_up.error()).context("Error performing first time setup"));
  co_return std::move(login->client);
}

boost::asio::awaitable<base::Result<void>> login_with_personal_access_token(
    tavik::Client client, std::optional<base::SecretString> token, std::shared_ptr<CliClientFeatures> features,
    std::shared_ptr<auth::SharedSessionStore> store) {
  auto context = co_await create_sdk_client(features);
  if (!context) co_return std::unexpected(std::move(context.error()));
  auto dir = resolve_session_dir();
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  // One token login of the directory at a time, from the look for a session
  // to the stored key: another one started beside this one finds the session
  // complete, or none.
  auto locking = lock_logins(*dir, LockKind::Exclusive);
  SessionLockGuard logins = co_await std::move(locking);
  auto setting_up =
      set_up_personal_access_token_client(std::move(client), *context, std::move(token), features, std::move(store));
  auto core = co_await std::move(setting_up);
  logins = SessionLockGuard();
  // Whatever the library met in a directory removed under it (a key gone, a
  // file that cannot be made, a session that a reload found gone), the login
  // ends as one that has nowhere to keep its session.
  if (!core && login_lost_its_session(*dir, core.error())) {
    co_return base::fail(std::string(kLoginSessionRemovedMessage));
  }
  if (!core) co_return std::unexpected(std::move(core.error()));
  auto name = co_await info::get_personal_access_token_info(**core);
  if (!name && login_lost_its_session(*dir, name.error())) {
    co_return base::fail(std::string(kLoginSessionRemovedMessage));
  }
  if (!name) co_return base::fail(std::move(name.error()).context("Error getting personal access token name"));
  // Said only once the session is kept: a login that fails says its failure
  // alone.
  auto told = co_await context->event_handler->on_info("Personal access token session created successfully");
  if (!told) co_return std::unexpected(std::move(told.error()));
  co_return base::write_stdout(base::format_shown("Successfully logged in as personal access token: {}\n", *name));
}

boost::asio::awaitable<base::Result<void>> setup_after_login(std::shared_ptr<KivoClient> client,
                                                             std::shared_ptr<auth::SharedSessionStore> store,
                                                             base::SecretString key_password) {
  auto user_id = auth::current_session_user_id(*store);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  auto cli_features = cli_client_features(client->features);
  if (!cli_features) co_return std::unexpected(std::move(cli_features.error()));
  co_await init_user_storages(*cli_features, *user_id);
  auto setting_up = auth::post_login_setup(*client, std::move(key_password), auth::PostLoginOptions{});
  auto set_up = co_await std::move(setting_up);
  if (!set_up) co_return base::fail(std::move(set_up.error()).context("Error in post-login setup"));
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<void>> web_login(tavik::Client client, std::shared_ptr<CliClientFeatures> features,
                                                     std::shared_ptr<auth::SharedSessionStore> store) {
  auto context = co_await create_sdk_client(features);
  if (!context) co_return std::unexpected(std::move(context.error()));
  auto dir = resolve_session_dir();
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  // The logins' lock, shared, from the look for a session to the last write
  // of the setup, the wait for the browser included: a token login waits for
  // this one (and this one for a token login), and no command removes its
  // temporary session meanwhile, while commands that only read the session
  // go on.
  auto locking = lock_logins(*dir, LockKind::Shared);
  SessionLockGuard logins = co_await std::move(locking);
  auto authenticating = auth::authenticate(std::move(client), store, features, std::move(*context));
  auto login = co_await std::move(authenticating);
  // A logout that removed the directory while the browser was asked ends
  // the login as one that has nowhere to keep its session.
  if (!login && login_lost_its_session(*dir, login.error())) {
    co_return base::fail(std::string(kLoginSessionRemovedMessage));
  }
  if (!login) co_return std::unexpected(std::move(login.error()));
  auto setting_up = setup_after_login(login->client, store, std::move(login->key_password));
  if (auto set_up = co_await std::move(setting_up); !set_up) {
    if (login_lost_its_session(*dir, set_up.error())) co_return base::fail(std::string(kLoginSessionRemovedMessage));
    co_return set_up;
  }
  logins = SessionLockGuard();
  auto account = co_await info::get_account_info(*login->client);
  if (!account) co_return std::unexpected(std::move(account.error()));
  co_return base::write_stdout(base::format_shown("Successfully logged in as {}\n", account->user.email));
}

}  // namespace kivo::cli
