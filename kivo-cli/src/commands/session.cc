#include "commands/session.h"

#include <fmt/format.h>
#include <unistd.h>

#include "auth/cli_credential_provider.h"
#include "base/blocking.h"
#include "base/error_text.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "kivo/api/error.h"
#include "kivo/client.h"
#include "kivo/api/answer.h"
#include "tavik/client/request.h"

namespace kivo::cli {

namespace {

constexpr const char* kLog = "kivo_cli::commands::session";
constexpr const char* kUnlockLog = "kivo_cli::commands::session::unlock";
constexpr std::int32_t kSessionLockedCode = static_cast<std::int32_t>(api::ApiResponseCode::SessionLocked);
constexpr std::uint32_t kMinLockSeconds = 30;
constexpr std::uint32_t kMaxLockSeconds = 900;

struct LockInfo {
  bool exists = false;
  std::optional<std::uint32_t> unlocked_secs;
  static auto json_record() {
    using namespace base::json;
    return record<LockInfo>("LockInfo", field("Exists", &LockInfo::exists),
                            field("UnlockedSecs", &LockInfo::unlocked_secs));
  }
};

struct CheckSessionLockResponse {
  LockInfo lock_info;
  static auto json_record() {
    using namespace base::json;
    return record<CheckSessionLockResponse>("CheckSessionLockResponse",
                                            field("LockInfo", &CheckSessionLockResponse::lock_info));
  }
};

tavik::HttpRes as_response(const ApiAnswer& answer) {
  tavik::HttpRes res;
  res.status = static_cast<std::uint16_t>(answer.status);
  res.body.assign(answer.body.begin(), answer.body.end());
  return res;
}

struct Operation {
  HttpMethod method;
  tavik::LiteralPath path;
  std::string_view send_context;
  std::string_view outer_context;
};

constexpr Operation kCheck{HttpMethod::Get, "/kivo/v1/user/session/lock/check",
                           "Error sending check session lock request", "Error checking session lock"};
constexpr Operation kCreate{HttpMethod::Post, "/kivo/v1/user/session/lock", "Error sending lock session request",
                            "Error locking session"};
constexpr Operation kForceLock{HttpMethod::Post, "/kivo/v1/user/session/lock/force_lock",
                               "Error sending force lock session request", "Error locking session"};
constexpr Operation kUnlock{HttpMethod::Post, "/kivo/v1/user/session/lock/unlock",
                            "Error sending unlock session request", "Error unlocking session"};
constexpr Operation kRemove{HttpMethod::Delete, "/kivo/v1/user/session/lock",
                            "Error sending remove session lock request", "Error removing session lock"};

// The common answer check; a refused answer names the bare status number.
template <class T>
base::Result<T> read_answer(const ApiAnswer& answer) {
  return check_api_response<T>(as_response(answer), StatusForm::Number);
}

// Sends a request answered with a CodeResponse and checks its code.
boost::asio::awaitable<base::Result<void>> send_code_request(SessionLockClient& client, const Operation& op,
                                                             std::optional<base::SecretString> body) {
  auto sending = client.send(op.method, op.path, std::move(body));
  auto answer = co_await std::move(sending);
  auto handled = [&]() -> base::Result<void> {
    if (!answer) return std::unexpected(std::move(answer.error()).context(std::string(op.send_context)));
    return check_code_answer(as_response(*answer), StatusForm::Number);
  }();
  if (!handled) co_return std::unexpected(std::move(handled.error()).context(std::string(op.outer_context)));
  co_return handled;
}

base::SecretString lock_code_body(const base::SecretString& code, std::optional<std::uint32_t> unlocked_secs) {
  base::json::Writer w;
  w.begin_object();
  w.key("LockCode");
  w.string(code.view());
  if (unlocked_secs) {
    w.key("UnlockedSecs");
    w.integer(*unlocked_secs);
  }
  w.end_object();
  return w.take_secret();
}

boost::asio::awaitable<base::Result<base::SecretString>> ask_lock_code(SessionLockClient& client, std::string prompt) {
  auto asking = client.prompt_password(std::move(prompt));
  auto code = co_await std::move(asking);
  if (!code) co_return std::unexpected(std::move(code.error()).context("Error reading lock code"));
  co_return code;
}

boost::asio::awaitable<base::Result<void>> persist(SessionLockClient& client, std::optional<std::uint32_t> seconds) {
  auto saving = client.save_session_lock_after_seconds(seconds);
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(std::move(saved.error()).context("Error persisting session"));
  co_return saved;
}

void out(std::string_view text) { base::write_all(STDOUT_FILENO, text); }

boost::asio::awaitable<base::Result<void>> create_lock(SessionLockClient& client, std::uint32_t idle_timeout) {
  if (client.account_type() == auth::AccountType::PersonalAccessToken) {
    co_return base::fail("Session lock is not available for PAT sessions");
  }
  if (client.account_type() == auth::AccountType::AgentSession) {
    co_return base::fail("Session lock is not available for agent sessions");
  }
  auto status = co_await check_and_store_session_lock(client);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (status->kind != SessionLockStatus::Kind::NoLock) co_return base::fail("Session already has a lock");
  auto first = co_await ask_lock_code(client, "Enter lock code: ");
  if (!first) co_return std::unexpected(std::move(first.error()));
  auto second = co_await ask_lock_code(client, "Re-enter lock code: ");
  if (!second) co_return std::unexpected(std::move(second.error()));
  if (!(*first == *second)) co_return base::fail("Lock codes do not match");
  auto seconds = validate_lock_time(idle_timeout);
  if (!seconds) co_return std::unexpected(std::move(seconds.error()));
  auto sent = co_await send_code_request(client, kCreate, lock_code_body(*first, *seconds));
  if (!sent) co_return sent;
  auto saved = co_await persist(client, *seconds);
  if (!saved) co_return saved;
  out("Session locked successfully\n");
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<void>> lock_now(SessionLockClient& client) {
  if (client.account_type() == auth::AccountType::AgentSession) {
    co_return base::fail("Session lock is not available for agent sessions");
  }
  auto status = co_await check_and_store_session_lock(client);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (status->kind == SessionLockStatus::Kind::Locked) {
    out("Session is already locked\n");
    co_return base::Result<void>{};
  }
  if (status->kind == SessionLockStatus::Kind::NoLock) {
    co_return base::fail("Session has no lock. Create one first with `kivo-cli session create-lock`");
  }
  auto sent = co_await send_code_request(client, kForceLock, std::nullopt);
  if (!sent) co_return sent;
  out("Session locked successfully\n");
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<void>> unlock(SessionLockClient& client) {
  auto status = co_await check_and_store_session_lock(client);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (status->kind == SessionLockStatus::Kind::NoLock) co_return base::fail("Session has no lock");
  if (status->kind == SessionLockStatus::Kind::Unlocked) {
    out("Session is not locked\n");
    co_return base::Result<void>{};
  }
  auto code = co_await ask_lock_code(client, "Enter lock code: ");
  if (!code) co_return std::unexpected(std::move(code.error()));
  auto sent = co_await send_code_request(client, kUnlock, lock_code_body(*code, std::nullopt));
  if (!sent) co_return sent;
  out("Session unlocked successfully\n");
  if (auto refreshed = co_await check_and_store_session_lock(client); !refreshed) {
    LOG_DEBUG(kUnlockLog, "Could not refresh session lock state: {}", base::format_with_causes(refreshed.error()));
  }
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<void>> remove_lock(SessionLockClient& client) {
  auto status = co_await check_and_store_session_lock(client);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (status->kind == SessionLockStatus::Kind::NoLock) co_return base::fail("Session has no lock");
  auto code = co_await ask_lock_code(client, "Enter lock code: ");
  if (!code) co_return std::unexpected(std::move(code.error()));
  auto sent = co_await send_code_request(client, kRemove, lock_code_body(*code, std::nullopt));
  if (!sent) co_return sent;
  auto saved = co_await persist(client, std::nullopt);
  if (!saved) co_return saved;
  out("Session lock removed successfully\n");
  co_return base::Result<void>{};
}

}  // namespace

base::Result<std::uint32_t> validate_lock_time(std::uint32_t seconds) {
  if (seconds < kMinLockSeconds)
    return base::fail(fmt::format("Lock time must be at least {} seconds", kMinLockSeconds));
  if (seconds > kMaxLockSeconds)
    return base::fail(fmt::format("Lock time must be at most {} seconds", kMaxLockSeconds));
  return seconds;
}

boost::asio::awaitable<base::Result<SessionLockStatus>> check_and_store_session_lock(SessionLockClient& client) {
  using Kind = SessionLockStatus::Kind;
  if (client.account_type() != auth::AccountType::User) co_return SessionLockStatus{Kind::NoLock, std::nullopt};

  auto sending = client.send(kCheck.method, kCheck.path, std::nullopt);
  auto answer = co_await std::move(sending);
  auto status = [&]() -> base::Result<SessionLockStatus> {
    if (!answer) return std::unexpected(std::move(answer.error()).context(std::string(kCheck.send_context)));
    if (answer->status == 422 && api::api_error_code_number(answer->body) == kSessionLockedCode) {
      return SessionLockStatus{Kind::Locked, std::nullopt};
    }
    auto check = read_answer<CheckSessionLockResponse>(*answer);
    if (!check) return std::unexpected(std::move(check.error()));
    if (!check->lock_info.exists) return SessionLockStatus{Kind::NoLock, std::nullopt};
    return SessionLockStatus{Kind::Unlocked, check->lock_info.unlocked_secs};
  }();
  if (!status) co_return std::unexpected(std::move(status.error()).context(std::string(kCheck.outer_context)));

  std::optional<std::uint32_t> stored = co_await client.get_session_lock_after_seconds();
  std::optional<std::uint32_t> wanted = stored;
  if (status->kind == Kind::NoLock) wanted.reset();
  if (status->kind == Kind::Unlocked && status->unlocked_secs) wanted = status->unlocked_secs;
  if (wanted != stored) {
    auto saved = co_await persist(client, wanted);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
  }
  co_return status;
}

boost::asio::awaitable<SessionLockState> refresh_session_lock_state(SessionLockClient& client) {
  auto status = co_await check_and_store_session_lock(client);
  bool has_lock = false;
  if (!status) {
    LOG_DEBUG(kLog, "Could not check session lock with the server: {}", base::format_with_causes(status.error()));
    has_lock = (co_await client.get_session_lock_after_seconds()).has_value();
  } else {
    has_lock = status->kind != SessionLockStatus::Kind::NoLock;
  }
  co_return SessionLockState{co_await client.get_session_lock_after_seconds(), has_lock};
}

boost::asio::awaitable<base::Result<void>> run_session_command(SessionLockClient& client, SessionCommand command) {
  if (const auto* create = std::get_if<SessionCommand::CreateLock>(&command.value)) {
    co_return co_await create_lock(client, create->idle_timeout);
  }
  if (std::holds_alternative<SessionCommand::Lock>(command.value)) co_return co_await lock_now(client);
  if (std::holds_alternative<SessionCommand::Unlock>(command.value)) co_return co_await unlock(client);
  co_return co_await remove_lock(client);
}

auth::SessionStoreState clone_session_state(const auth::SessionStoreState& state) { return state; }

KivoSessionLockClient::KivoSessionLockClient(std::shared_ptr<KivoClient> client,
                                             std::shared_ptr<auth::SharedSessionStore> store, Prompt prompt)
    : client_(std::move(client)), store_(std::move(store)), prompt_(std::move(prompt)) {
  if (!prompt_) prompt_ = [](std::string_view text) { return cli::prompt_password(text); };
}

auth::AccountType KivoSessionLockClient::account_type() const { return client_->account_type; }

boost::asio::awaitable<base::Result<ApiAnswer>> KivoSessionLockClient::send(HttpMethod method, tavik::LiteralPath path,
                                                                            std::optional<base::SecretString> body) {
  tavik::Method m = method == HttpMethod::Get    ? tavik::Method::Get
                    : method == HttpMethod::Post ? tavik::Method::Post
                                                 : tavik::Method::Delete;
  tavik::HttpReq req = tavik::new_request(m, path);
  if (body) req = tavik::set_json_body(std::move(req), body->view());
  auto sending = client_->send_api_request(std::move(req));
  auto res = co_await std::move(sending);
  // The request's own copy of the lock code goes with the request.
  if (!res) co_return std::unexpected(std::move(res.error()));
  std::string text(reinterpret_cast<const char*>(res->body.data()), res->body.size());
  co_return ApiAnswer{res->status, std::move(text)};
}

boost::asio::awaitable<std::optional<std::uint32_t>> KivoSessionLockClient::get_session_lock_after_seconds() {
  co_return auth::session_lock_delay(store_->copy());
}

boost::asio::awaitable<base::Result<void>> KivoSessionLockClient::save_session_lock_after_seconds(
    std::optional<std::uint32_t> seconds) {
  // The delay lives in the parts every copy shares: setting it through a
  // copy changes the store, and the copy saved now carries it. The setter
  // also schedules the store's own background save.
  auth::SessionStoreState state = clone_session_state(store_->copy());
  auth::set_session_lock_delay(state, seconds);
  co_return co_await auth::save_session_store(state);
}

boost::asio::awaitable<base::Result<base::SecretString>> KivoSessionLockClient::prompt_password(std::string prompt) {
  auto task = base::run_blocking([p = prompt_, text = std::move(prompt)] { return p(text); });
  co_return co_await std::move(task);
}

boost::asio::awaitable<base::Result<void>> run_session_command(std::shared_ptr<KivoClient> client,
                                                               SessionCommand command,
                                                               std::shared_ptr<auth::SharedSessionStore> store) {
  KivoSessionLockClient lock_client(std::move(client), std::move(store));
  co_return co_await run_session_command(lock_client, std::move(command));
}

boost::asio::awaitable<SessionLockState> refresh_session_lock_state(std::shared_ptr<KivoClient> client,
                                                                    std::shared_ptr<auth::SharedSessionStore> store) {
  KivoSessionLockClient lock_client(std::move(client), std::move(store));
  co_return co_await refresh_session_lock_state(lock_client);
}

}  // namespace kivo::cli
