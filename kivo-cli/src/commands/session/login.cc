#include "commands/session/login.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <variant>

#include "base/error_text.h"
#include "base/log.h"
#include "base/output.h"
#include "base/process.h"
#include "base/session_dir.h"
#include "base/shown.h"
#include "client.h"
#include "commands/session/login_stop.h"
#include "features/session_dir.h"
#include "kivo-fs/file_system.h"
#include "kivo/account/user_keys.h"
#include "kivo/auth/first_time_setup.h"
#include "kivo/auth/info.h"
#include "kivo/auth/logout.h"
#include "kivo/auth/post_login.h"
#include "kivo/auth/token_login.h"
#include "kivo/auth/web_login.h"
#include "kivo/auth/whole_session.h"
#include "kivo/client.h"
#include "kivo/personal_access_token/token_key.h"
#include "kivo/session/invalidated.h"
#include "storage/login_lock.h"
#include "storage/login_turn.h"

namespace kivo::cli {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr const char* kLog = "kivo_cli::commands::session::login";

}  // namespace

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
  return session_dir_went(session_dir);
}

bool session_dir_went(const std::string& session_dir) {
  base::UniqueFd held = base::held_owned_dir(session_dir);
  return held && !base::still_there(held.get());
}

namespace {

// How long a stopped login waits for the service to answer the end of its
// session.
constexpr auto kStoppedLogoutAnswer = std::chrono::seconds(5);
// How long a stopped login waits for its steps to give up what they waited
// for: a request stops at once, a file being written ends first; a prompt
// read from the terminal is left waiting.
constexpr auto kStoppedStepsEnd = std::chrono::seconds(2);

// A login from the service's session on: the session it holds in memory
// (the store's writes held back), and its turn once taken.
class LoginUnderWay {
 public:
  LoginUnderWay(std::string dir, tavik::Client api, std::shared_ptr<CliClientFeatures> features,
                std::shared_ptr<auth::SharedSessionStore> store, std::shared_ptr<AuthEventHandler> handler)
      : dir_(std::move(dir)),
        api_(std::move(api)),
        features_(std::move(features)),
        store_(std::move(store)),
        handler_(std::move(handler)) {}

  // Takes the login's turn to write, then looks at the stored session again:
  // another login's whole session there ends this one as already
  // authenticated, as the look at its start would have. With the turn, the
  // files that another login left go, so that none is taken for this one's.
  boost::asio::awaitable<base::Result<void>> take_turn() {
    auto taking = take_login_turn(dir_);
    auto turn = co_await std::move(taking);
    if (!turn) co_return std::unexpected(std::move(turn.error()));
    turn_ = std::move(*turn);
    auto looking = auth::file_holds_whole_session(*store_, *features_);
    auto whole = co_await std::move(looking);
    if (!whole) co_return std::unexpected(std::move(whole.error()));
    if (*whole) {
      auto told = co_await handler_->on_warning(std::string(personal_access_token::kAlreadyAuthenticatedNotice));
      if (!told) co_return std::unexpected(std::move(told.error()));
      co_return base::fail("Already authenticated");
    }
    may_remove_files_ = true;
    co_return co_await auth::remove_login_key_files(*features_);
  }

  // The one write of the whole session, once every file it needs is
  // stored: from here the session is the directory's.
  boost::asio::awaitable<base::Result<void>> keep() {
    if (session_dir_went(dir_)) co_return base::fail(std::string(kLoginSessionRemovedMessage));
    co_return co_await auth::persist_session_after_login(*store_);
  }

  // The end of a login that failed once the service gave it a session (its
  // one write included): what it held back is dropped, so that nothing of it
  // is written, at exit included; the files it stored under its turn go (not
  // in a directory that a logout removed meanwhile, which may have been made
  // anew); and its session at the service is ended with the session it
  // holds, the answer awaited for at most `answer_limit` when one is given.
  // Nothing happens when the login holds no session: none was made yet, or
  // its one write stored it.
  boost::asio::awaitable<void> abandon(std::optional<std::chrono::steady_clock::duration> answer_limit = {}) {
    auth::SessionStoreState state = store_->copy();
    auto abandoning = auth::abandon_held_session(state);
    if (!co_await std::move(abandoning)) co_return;
    if (may_remove_files_ && !session_dir_went(dir_)) {
      auto removing = auth::remove_login_key_files(*features_);
      if (auto removed = co_await std::move(removing); !removed) {
        LOG_WARN(kLog, "Could not remove the failed login's files: {}", base::format_with_causes(removed.error()));
      }
    }
    base::Result<void> ended;
    if (answer_limit) {
      LoginTask ending(co_await boost::asio::this_coro::executor, end_remote_session(api_));
      if (!co_await ending.ended_within(*answer_limit)) {
        ending.stop();
        LOG_DEBUG(kLog, "The stopped login's session was not ended: no answer in time");
        co_return;
      }
      ended = ending.take();
    } else {
      ended = co_await end_remote_session(api_);
    }
    if (!ended) LOG_DEBUG(kLog, "The failed login's session was not ended: {}", ended.error().message());
  }

  // A failure of the login: abandoned, and told as one that lost its
  // session when a logout removed the directory while it ran.
  boost::asio::awaitable<base::Error> failed(base::Error error) {
    co_await abandon();
    if (login_lost_its_session(dir_, error)) co_return base::Error(std::string(kLoginSessionRemovedMessage));
    co_return error;
  }

  // Runs the login's `steps` (everything after this login's start) under the
  // watch of SIGINT, SIGTERM and SIGHUP. One that comes while the login
  // holds the session the service made for it stops the login: its steps
  // are cancelled, what it made is abandoned, and the process exits with
  // 128 + the signal's number, printing nothing more. Before the service
  // made the session, and once the login's one write stored it, a signal
  // ends the process as it always did.
  boost::asio::awaitable<base::Result<void>> run(boost::asio::awaitable<base::Result<void>> steps) {
    auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<auth::SessionStoreParts> parts = store_->copy().parts;
    auto watching = StopOnSignal::start(executor, std::shared_ptr<const std::atomic<bool>>(parts, &parts->writes_held));
    // Without the watch, the login runs as one that a signal ends at once.
    if (!watching) {
      LOG_DEBUG(kLog, "{}", base::format_with_causes(watching.error()));
      co_return co_await std::move(steps);
    }
    std::unique_ptr<StopOnSignal> watch = std::move(*watching);
    LoginTask running(executor, std::move(steps));
    auto first = co_await (running.ended() || watch->stopped());
    if (first.index() == 0) co_return running.take();
    const int signal = std::get<1>(first);
    // The steps' secrets go with their frames as they unwind.
    running.stop();
    // Steps still running after the wait (a prompt reading the terminal)
    // are left to it: the abandon below needs none of them.
    (void)co_await running.ended_within(kStoppedStepsEnd);
    co_await abandon(kStoppedLogoutAnswer);
    base::exit_now(128 + signal);
  }

 private:
  static boost::asio::awaitable<base::Result<void>> end_remote_session(tavik::Client api) {
    co_return co_await kivo::logout_remote_session(api);
  }

  std::string dir_;
  tavik::Client api_;
  std::shared_ptr<CliClientFeatures> features_;
  std::shared_ptr<auth::SharedSessionStore> store_;
  std::shared_ptr<AuthEventHandler> handler_;
  SessionLockGuard turn_;
  bool may_remove_files_ = false;
};

}  // namespace

boost::asio::awaitable<base::Result<std::shared_ptr<KivoClient>>> set_up_personal_access_token_client(
    TokenLoginParts login, std::shared_ptr<auth::SharedSessionStore> store) {
  auto flagging = personal_access_token::apply_personal_access_token_flags(*login.client, *store);
  co_await std::move(flagging);
  auto user_id = auth::current_session_user_id(*store);
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  auto cli_features = cli_client_features(login.client->features);
  if (!cli_features) co_return std::unexpected(std::move(cli_features.error()));
  co_await init_user_storages(*cli_features, *user_id);
  auto setting_up = first_time_setup(*login.client, FirstTimeSetupInput::token_key(std::move(login.token_key)));
  auto set_up = co_await std::move(setting_up);
  if (!set_up) co_return base::fail(std::move(set_up.error()).context("Error performing first time setup"));
  co_return std::move(login.client);
}

namespace {

boost::asio::awaitable<base::Result<void>> token_login_steps(LoginUnderWay& under_way, auth::LoginContext context,
                                                             std::string dir, tavik::Client client,
                                                             std::optional<base::SecretString> token,
                                                             std::shared_ptr<CliClientFeatures> features,
                                                             std::shared_ptr<auth::SharedSessionStore> store) {
  auto authenticating = personal_access_token::authenticate_personal_access_token(context, std::move(client),
                                                                                  std::move(token), features, store);
  auto login = co_await std::move(authenticating);
  if (!login) co_return std::unexpected(co_await under_way.failed(std::move(login.error())));
  if (auto turn = co_await under_way.take_turn(); !turn) {
    co_return std::unexpected(co_await under_way.failed(std::move(turn.error())));
  }
  auto setting_up = set_up_personal_access_token_client(std::move(*login), store);
  auto core = co_await std::move(setting_up);
  if (!core) co_return std::unexpected(co_await under_way.failed(std::move(core.error())));
  auto name = co_await info::get_personal_access_token_info(**core);
  if (!name) {
    base::Error error = std::move(name.error());
    if (!login_lost_its_session(dir, error)) {
      error = std::move(error).context("Error getting personal access token name");
    }
    co_return std::unexpected(co_await under_way.failed(std::move(error)));
  }
  if (auto kept = co_await under_way.keep(); !kept) {
    co_return std::unexpected(co_await under_way.failed(std::move(kept.error())));
  }
  // Said only once the session is kept: a login that fails says its failure
  // alone.
  auto told = co_await context.event_handler->on_info("Personal access token session created successfully");
  if (!told) co_return std::unexpected(std::move(told.error()));
  co_return base::write_stdout(base::format_shown("Successfully logged in as personal access token: {}\n", *name));
}

}  // namespace

boost::asio::awaitable<base::Result<void>> login_with_personal_access_token(
    tavik::Client client, std::optional<base::SecretString> token, std::shared_ptr<CliClientFeatures> features,
    std::shared_ptr<auth::SharedSessionStore> store) {
  auto context = co_await create_sdk_client(features);
  if (!context) co_return std::unexpected(std::move(context.error()));
  auto dir = resolve_session_dir();
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  // One token login of the directory at a time, from the look for a session
  // to the one write of the session: another one started beside this one
  // finds the session whole, or none.
  auto locking = lock_logins(*dir, LockKind::Exclusive);
  SessionLockGuard logins = co_await std::move(locking);
  LoginUnderWay under_way(*dir, client, features, store, context->event_handler);
  auto steps =
      token_login_steps(under_way, std::move(*context), *dir, std::move(client), std::move(token), features, store);
  co_return co_await under_way.run(std::move(steps));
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

namespace {

boost::asio::awaitable<base::Result<void>> web_login_steps(LoginUnderWay& under_way, auth::LoginContext context,
                                                           tavik::Client client,
                                                           std::shared_ptr<CliClientFeatures> features,
                                                           std::shared_ptr<auth::SharedSessionStore> store) {
  auto authenticating = auth::authenticate(std::move(client), store, features, std::move(context));
  auto login = co_await std::move(authenticating);
  if (!login) co_return std::unexpected(co_await under_way.failed(std::move(login.error())));
  if (auto turn = co_await under_way.take_turn(); !turn) {
    co_return std::unexpected(co_await under_way.failed(std::move(turn.error())));
  }
  auto setting_up = setup_after_login(login->client, store, std::move(login->key_password));
  if (auto set_up = co_await std::move(setting_up); !set_up) {
    co_return std::unexpected(co_await under_way.failed(std::move(set_up.error())));
  }
  // Asked with the session this login holds: the line names the account
  // whose session it keeps.
  auto account = co_await info::get_account_info(*login->client);
  if (!account) co_return std::unexpected(co_await under_way.failed(std::move(account.error())));
  if (auto kept = co_await under_way.keep(); !kept) {
    co_return std::unexpected(co_await under_way.failed(std::move(kept.error())));
  }
  co_return base::write_stdout(base::format_shown("Successfully logged in as {}\n", account->user.email));
}

}  // namespace

boost::asio::awaitable<base::Result<void>> web_login(tavik::Client client, std::shared_ptr<CliClientFeatures> features,
                                                     std::shared_ptr<auth::SharedSessionStore> store) {
  auto context = co_await create_sdk_client(features);
  if (!context) co_return std::unexpected(std::move(context.error()));
  auto dir = resolve_session_dir();
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  // The logins' lock, shared, from the look for a session to the one write
  // of the session, the wait for the browser included: a token login waits
  // for this one (and this one for a token login), and no command removes
  // its temporary session meanwhile, while commands that only read the
  // session go on. Two web logins take turns for their writes (`take_turn`).
  auto locking = lock_logins(*dir, LockKind::Shared);
  SessionLockGuard logins = co_await std::move(locking);
  LoginUnderWay under_way(*dir, client, features, store, context->event_handler);
  auto steps = web_login_steps(under_way, std::move(*context), std::move(client), features, store);
  co_return co_await under_way.run(std::move(steps));
}

}  // namespace kivo::cli
