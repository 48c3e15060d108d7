#include "kivo/account/session_lock.h"

#include <string>
#include <string_view>

#include "base/json.h"
#include "kivo/api/answer.h"
#include "kivo/api/error.h"
#include "kivo/api/session.h"
#include "kivo/client_access.h"
#include "tavik/client/request.h"

namespace kivo {

namespace {

constexpr std::int32_t kSessionLockedCode = static_cast<std::int32_t>(api::ApiResponseCode::SessionLocked);

struct Operation {
  tavik::Method method;
  tavik::LiteralPath path;
  std::string_view send_context;
  std::string_view outer_context;
};

constexpr Operation kCheck{tavik::Method::Get, "/kivo/v1/user/session/lock/check",
                           "Error sending check session lock request", "Error checking session lock"};
constexpr Operation kCreate{tavik::Method::Post, "/kivo/v1/user/session/lock", "Error sending lock session request",
                            "Error locking session"};
constexpr Operation kForceLock{tavik::Method::Post, "/kivo/v1/user/session/lock/force_lock",
                               "Error sending force lock session request", "Error locking session"};
constexpr Operation kUnlock{tavik::Method::Post, "/kivo/v1/user/session/lock/unlock",
                            "Error sending unlock session request", "Error unlocking session"};
constexpr Operation kRemove{tavik::Method::Delete, "/kivo/v1/user/session/lock",
                            "Error sending remove session lock request", "Error removing session lock"};

// Sends the operation's request with the JSON body, if any; the sender's
// error gets the operation's send context.
boost::asio::awaitable<base::Result<tavik::HttpRes>> send(const KivoClient& client, const Operation& op,
                                                          std::optional<base::SecretString> body) {
  tavik::HttpReq request = tavik::new_request(op.method, op.path);
  if (body) request = tavik::set_json_body(std::move(request), body->view());
  auto sending = send_api_request(client, std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return base::fail(std::move(sent.error()).context(std::string(op.send_context)));
  co_return sent;
}

// Sends a request answered with a result code and checks the code.
boost::asio::awaitable<base::Result<void>> send_code_request(const KivoClient& client, const Operation& op,
                                                             std::optional<base::SecretString> body) {
  auto sending = send(client, op, std::move(body));
  auto sent = co_await std::move(sending);
  auto handled = check_code_answer(std::move(sent), StatusForm::Number);
  if (!handled) co_return base::fail(std::move(handled.error()).context(std::string(op.outer_context)));
  co_return handled;
}

base::SecretString lock_code_body(const base::SecretString& lock_code) {
  return base::json::to_json_secret(api::SessionLockCodeRequest{lock_code.clone()});
}

}  // namespace

boost::asio::awaitable<base::Result<SessionLockStatus>> check_session_lock(const KivoClient& client) {
  using Kind = SessionLockStatus::Kind;
  auto sending = send(client, kCheck, std::nullopt);
  auto sent = co_await std::move(sending);
  auto status = [&]() -> base::Result<SessionLockStatus> {
    if (!sent) return std::unexpected(std::move(sent.error()));
    if (sent->status == 422) {
      const std::string_view body(reinterpret_cast<const char*>(sent->body.data()), sent->body.size());
      if (api::api_error_code_number(body) == kSessionLockedCode) return SessionLockStatus{Kind::Locked, std::nullopt};
    }
    auto check = check_api_response<api::CheckSessionLockResponse>(std::move(sent), StatusForm::Number);
    if (!check) return std::unexpected(std::move(check.error()));
    if (!check->lock_info.exists) return SessionLockStatus{Kind::NoLock, std::nullopt};
    return SessionLockStatus{Kind::Unlocked, check->lock_info.unlocked_secs};
  }();
  if (!status) co_return base::fail(std::move(status.error()).context(std::string(kCheck.outer_context)));
  co_return status;
}

boost::asio::awaitable<base::Result<void>> create_session_lock(const KivoClient& client,
                                                               const base::SecretString& lock_code,
                                                               std::uint32_t unlocked_secs) {
  base::SecretString body = base::json::to_json_secret(api::CreateSessionLockRequest{lock_code.clone(), unlocked_secs});
  co_return co_await send_code_request(client, kCreate, std::move(body));
}

boost::asio::awaitable<base::Result<void>> force_lock_session(const KivoClient& client) {
  co_return co_await send_code_request(client, kForceLock, std::nullopt);
}

boost::asio::awaitable<base::Result<void>> unlock_session(const KivoClient& client,
                                                          const base::SecretString& lock_code) {
  co_return co_await send_code_request(client, kUnlock, lock_code_body(lock_code));
}

boost::asio::awaitable<base::Result<void>> remove_session_lock(const KivoClient& client,
                                                               const base::SecretString& lock_code) {
  co_return co_await send_code_request(client, kRemove, lock_code_body(lock_code));
}

}  // namespace kivo
