#include "client.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <filesystem>

#include "auth/cli_credential_provider.h"
#include "auth/terminal_event_handler.h"
#include "base/log.h"
#include "base/output.h"
#include "base/process.h"
#include "base/result.h"
#include "base/strand_task.h"
#include "features/local_data.h"
#include "features/session_dir.h"
#include "kivo/account/core_events.h"
#include "kivo/auth/client_builder.h"
#include "kivo/auth/environment.h"
#include "kivo/auth/runtime_adapter.h"
#include "kivo/auth/tavik_store.h"
#include "kivo/auth/version.h"
#include "kivo/auth/whole_session.h"
#include "kivo/client.h"
#include "kivo/host/client_features.h"
#include "kivo/personal_access_token/token_key.h"
#include "storage/login_lock.h"
#include "storage/session_storage.h"
#include "tavik/client/client_sessions.h"
#include "tavik/common/sender/cookie_sender.h"
#include "tavik/proxy.h"
#include "telemetry_send.h"

namespace kivo::cli {

namespace {

constexpr const char* kBuilderLog = "kivo::auth::client_builder";
constexpr const char* kHelpersLog = "kivo_cli::helpers";

std::string session_file_path(const std::string& session_dir) {
  return session_dir + "/" + std::string(auth::kSessionFileName);
}

// The session file as the build reads it: the storage's failure and a
// content that does not open are reported apart.
struct LoadedSession {
  std::optional<auth::SerializedStore> record;
};

boost::asio::awaitable<base::Result<LoadedSession>> load_local_session(std::shared_ptr<SessionStorage> storage,
                                                                       std::shared_ptr<LocalKeyProvider> provider) {
  auto content = co_await storage->read_session_file();
  if (!content) {
    // The storage's own message joins the line; what it says the cause was
    // (another user's file, a link, not a regular file) goes under it.
    base::Error loading(fmt::format("Error loading local session: {}", content.error().message()));
    if (const base::Error* cause = content.error().cause()) loading = base::Error(*cause).context(loading.message());
    co_return base::fail(std::move(loading));
  }
  if (!*content) co_return LoadedSession{};
  auto record = co_await auth::read_serialized_store(**content, *provider);
  std::fill((*content)->begin(), (*content)->end(), 0);
  // The key gone since the database was opened: a logout of another process
  // removed the session, and the command goes on as one without a session.
  if (!record && auth::is_session_removed(record.error())) {
    LOG_INFO(kHelpersLog, "The session's local key went while the session was read: no session");
    co_return LoadedSession{};
  }
  if (!record) {
    co_return base::fail(fmt::format(
        "Error decrypting local session({}). Make sure you have not changed your key provider / removed your local "
        "key, or try to logout and log in again",
        record.error().message()));
  }
  co_return LoadedSession{std::move(*record)};
}

// The last step of the build: OSTREL_KIVO_ENVIRONMENT read again and compared
// with the store's environment. A mismatch logs the user out and ends the
// process.
boost::asio::awaitable<base::Result<void>> guard_environment(const auth::SharedSessionStore& store) {
  tavik::Env env = store.copy().env;
  if (auth::env_var_matches_environment(env)) co_return base::Result<void>{};
  base::write_stderr(kEnvironmentVariableSwitchedNotice);
  auto removed = co_await force_logout();
  if (!removed) co_return removed;
  base::request_exit(1);
  co_return base::Result<void>{};
}

}  // namespace

base::Result<tavik::SdkVersion> make_app_version() {
  auto sdk = tavik::sdk_version_new(auth::kProgramName, auth::kProgramVersion);
  if (!sdk) return base::fail(std::move(sdk.error()).context("Cannot create Sdk instance"));
  return std::move(*sdk);
}

boost::asio::awaitable<base::Result<auth::LoginContext>> create_sdk_client(
    std::shared_ptr<CliClientFeatures> features) {
  auto dir = resolve_session_dir();
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auth::LoginContext context;
  auto settings = std::make_shared<const auth::ClientBuilderSettings>(auth::settings_from_env(*dir));
  context.app_name = settings->app_name;
  context.settings = std::move(settings);
  context.session_storage = std::make_shared<FileSessionStorage>(session_file_path(*dir));
  auto sdk = make_app_version();
  if (!sdk) co_return std::unexpected(std::move(sdk.error()));
  context.sdk = std::move(*sdk);
  context.local_key_provider = features->components().local_key_provider;
  context.event_handler = std::make_shared<TerminalEventHandler>();
  context.credential_provider = std::make_shared<CliCredentialProvider>();
  context.start_instant = std::chrono::steady_clock::now();
  co_return context;
}

boost::asio::awaitable<void> save_session_at_exit(std::shared_ptr<auth::SharedSessionStore> store) {
  if (!store) co_return;
  auth::SessionStoreState state = store->copy();
  // Nothing changed since the last write: neither the lock nor the file is
  // touched (after a logout the session directory, lock file included, is gone).
  if (state.parts->persist_requests.load() == state.parts->persisted_requests.load()) co_return;
  auto saved = co_await auth::flush_session_store(state);
  // The key gone: a logout of another process removed the session, and
  // there is nothing to save it with.
  if (!saved && auth::is_session_removed(saved.error())) {
    LOG_DEBUG(kHelpersLog, "Error saving session: {}", saved.error().message());
  } else if (!saved) {
    LOG_ERROR(kHelpersLog, "Error saving session: {}", saved.error().message());
  }
}

boost::asio::awaitable<base::Result<std::optional<StoredSession>>> SessionApiClient::stored_session() {
  // Read while no token login of the directory is under way: one that
  // waited for a login reads the login's whole session, or none.
  auto locking = lock_logins(session_dir_, LockKind::Shared);
  SessionLockGuard logins = co_await std::move(locking);
  auto reading = read_stored_session();
  co_return co_await std::move(reading);
}

boost::asio::awaitable<base::Result<std::optional<StoredSession>>> SessionApiClient::read_stored_session() {
  // One read of the file, and everything taken from that one record: a
  // command that waited for a login sees the login's session with the
  // login's account type, never its own type of before the wait.
  auth::SessionStoreState state = store_->copy();
  co_await auth::refresh_session_store(state);
  auth::SessionSlotView slot = auth::view_stored_session(state);
  if (!slot.session) co_return std::optional<StoredSession>{};
  StoredSession out;
  out.authenticated = slot.session->is_authenticated();
  out.has_kivo_scope = slot.has_kivo_scope;
  out.user_id = std::move(slot.user_id);
  out.account_type = slot.account_type;
  if (const std::string* uid = slot.session->uid()) out.uid = *uid;
  // Half made whatever its file holds: the file is not read.
  if (!out.authenticated || !out.has_kivo_scope) co_return out;
  // Looked at in the directory itself: a logout's start-up has no file
  // system of the features. The file is opened here, where the session is
  // first read, so that one that cannot be read makes the session half made
  // for every command, not an empty answer of the first one that needs it.
  fs::RealFileSystem files(session_dir_);
  auto reading = auth::reads_session_needed_file(files, *features_->components().local_key_provider, out.account_type);
  auto needed = co_await std::move(reading);
  if (!needed) co_return std::unexpected(std::move(needed.error()));
  out.has_needed_file = *needed;
  co_return out;
}

boost::asio::awaitable<base::Result<bool>> stored_session_still_half(DispatchClient& client, bool none_counts) {
  auto reading = client.read_stored_session();
  auto again = co_await std::move(reading);
  if (!again) co_return std::unexpected(std::move(again.error()));
  if (!*again) co_return none_counts;
  co_return !(*again)->whole();
}

boost::asio::awaitable<base::Result<std::unique_ptr<CoreClientSession>>> SessionApiClient::new_kivo_client(
    auth::AccountType account_type) {
  auto sdk = make_app_version();
  if (!sdk) co_return std::unexpected(std::move(sdk.error()));
  SessionCommandContext context;
  context.client =
      kivo::new_kivo_client(kivo::ApiClient{tavik::session_client(client_)}, features_, account_type, std::move(*sdk),
                            kivo::load_pat_key);
  context.store = store_;
  context.features = features_;
  context.api_client = std::make_shared<const tavik::Client>(client_);
  co_return std::unique_ptr<CoreClientSession>(std::make_unique<KivoCoreSession>(std::move(context)));
}

boost::asio::awaitable<base::Result<void>> SessionApiClient::run_client_command(ClientTask task,
                                                                               std::string session_dir) {
  // Made in a statement of its own: g++ 12 destroys the temporaries of a call
  // inside a co_await expression twice.
  auto running = task.run(ClientCommandContext{client_, store_, features_, std::move(session_dir)});
  co_return co_await std::move(running);
}

boost::asio::awaitable<void> KivoCoreSession::sync_core_events() { co_await kivo::sync_core_events(*context_.client); }

boost::asio::awaitable<base::Result<void>> KivoCoreSession::send_telemetry_events(const std::string& user_id) {
  co_return co_await cli::send_telemetry_events(user_id, context_.features->db_pool(), *context_.client);
}

boost::asio::awaitable<base::Result<void>> KivoCoreSession::run_command(SessionTask task) {
  auto running = task.run(context_);
  co_return co_await std::move(running);
}

boost::asio::awaitable<void> SessionApiClient::save_session_at_exit() { co_await cli::save_session_at_exit(store_); }

boost::asio::awaitable<void> SessionApiClient::discard_local_session() {
  auth::SessionStoreState state = store_->copy();
  {
    auto held = co_await state.parts->persist_mutex.lock();
    state.parts->persisted_requests.store(state.parts->persist_requests.load());
  }
  // The removal that cleared the session's local data, once more: what a
  // login stored since stays.
  auto removing =
      remove_ended_session(session_dir_, features_->components().local_key_provider, run_session_uid(*features_));
  if (auto removed = co_await std::move(removing); !removed) {
    // What stayed is named: the command fails all the same, and the user
    // has to remove it before logging in again.
    LOG_WARN(kHelpersLog, "Error removing local data: {}", removed.error().message());
    base::write_stderr(base::format_error_report(removed.error()));
  }
}

boost::asio::awaitable<base::Result<std::shared_ptr<DispatchClient>>> build_api_client(
    std::string session_dir, std::shared_ptr<CliClientFeatures> features) {
  auto storage = std::make_shared<FileSessionStorage>(session_file_path(session_dir));
  auth::ClientBuilderSettings settings = auth::settings_from_env(session_dir);
  std::shared_ptr<LocalKeyProvider> provider = features->components().local_key_provider;
  auto sdk = make_app_version();
  if (!sdk) co_return std::unexpected(std::move(sdk.error()));

  auth::GeneratedHeaders headers = auth::builder_collect_entries(settings);
  LOG_TRACE(kBuilderLog, "Generated headers: {}", headers.debug());
  auto app = tavik::parse_app_version(settings.app_version);
  if (!app) {
    co_return base::fail(std::move(app.error()).context(fmt::format("invalid app header `{}`", settings.app_version)));
  }

  // The client's connections, sends and driver run beside the program's
  // coroutines, on the workers themselves, each on a strand of its own.
  boost::asio::any_io_executor executor = base::parallel_executor(co_await boost::asio::this_coro::executor);
  auto runtime = std::make_shared<auth::RuntimeAdapter>(executor);

  {
    // Read, never made: the key is made with the database, under its lock.
    auto reading = provider->read_key();
    auto key = co_await std::move(reading);
    if (!key) co_return base::fail(std::move(key.error()).context("Error accessing key provider"));
  }

  auto loaded = co_await load_local_session(storage, provider);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));

  tavik::Env requested = auth::builder_env_to_tavik_env(auth::serialized_env_from_name(settings.env_name));
  // A custom server that does not parse is reported as such, before any
  // session is compared with it or stored for it.
  if (auto form = auth::serialized_env_from_env(requested); !form) co_return std::unexpected(std::move(form.error()));
  std::shared_ptr<auth::SharedSessionStore> store;
  if (loaded->record) {
    tavik::Env stored_env = auth::builder_env_to_tavik_env(loaded->record->env);
    store = auth::new_session_store(std::move(stored_env), storage, provider, runtime);
    auth::fill_session_store(*store, std::move(*loaded->record));
  } else {
    store = auth::new_session_store(requested, storage, provider, runtime);
  }
  if (!auth::api_environment_equals(store->copy().env, requested)) {
    co_return base::fail(std::string(kEnvironmentSwitchedMessage));
  }

  auto tavik_store = std::make_shared<auth::TavikStore>(store);
  auto cookies = tavik::SharedCookieStore::hydrate(std::make_shared<auth::CookieSink>(store));

  tavik::BaseBuilder builder =
      auth::new_api_client_builder(std::move(*app), store->copy().env, headers.user_agent, executor);
  builder.session_store(tavik_store);
  builder.cookie_sender(std::make_shared<tavik::JarCookieSender>(cookies));

  builder.proxies(tavik::proxy_settings_from_env(tavik::process_env(), kBuilderLog));
  builder.register_sdk(*sdk);
  for (auto& [name, value] : auth::default_request_headers(headers)) builder.header(name, value);
  if (settings.debug_session) {
    LOG_INFO(kBuilderLog, "Adding XDEBUG_SESSION header");
    builder.header(auth::kDebugSessionVariable, *settings.debug_session);
  }

  auto client = tavik::build_client(std::move(builder));
  if (!client) co_return base::fail(std::move(client.error()).context("failed to build client"));
  if (auto spawned = runtime->spawn(tavik::client_driver(*client)); !spawned) {
    co_return base::fail("failed to spawn tavik driver");
  }

  auto guarded = co_await guard_environment(*store);
  if (!guarded) co_return std::unexpected(std::move(guarded.error()));

  co_return std::shared_ptr<DispatchClient>(
      std::make_shared<SessionApiClient>(std::move(*client), store, features, session_dir));
}

}  // namespace kivo::cli
