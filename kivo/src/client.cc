#include "kivo/client.h"

#include <openssl/rand.h>

#include "base/error_text.h"
#include "base/log.h"
#include "kivo/cache.h"
#include "kivo/client_access.h"
#include "kivo/host/client_features.h"
#include "kivo/session/invalidated.h"
#include "tavik/client/request.h"
#include "tavik/error.h"
#include "tavik/sessions/session.h"
#include "tavik/transport/http/incoming.h"

namespace kivo {

namespace {

constexpr const char* kTarget = "kivo::client";

// The API client's own sender: the session is looked up for every request,
// so a refresh or a logout by another process counts from the next one on.
class SessionSender final : public ApiSender {
 public:
  explicit SessionSender(std::shared_ptr<const tavik::SessionClient> sessions) : sessions_(std::move(sessions)) {}

#pragma GCC diagnostic push
  // g++ 12 takes the answer's error, destroyed in the coroutine frame, for a write past the frame.
#pragma GCC diagnostic ignored "-Wstringop-overflow"
  boost::asio::awaitable<base::Result<tavik::HttpRes>> send(tavik::HttpReq req,
                                                            const tavik::SdkVersion& sdk) const override {
    auto session = co_await current_session(sessions_);
    if (!session) co_return std::unexpected(std::move(session.error()));
    co_return co_await session->send_with_sdk(std::move(req), sdk);
  }
#pragma GCC diagnostic pop

 private:
  std::shared_ptr<const tavik::SessionClient> sessions_;
};

}  // namespace

ApiClient::ApiClient(std::shared_ptr<const tavik::SessionClient> session_client)
    : sessions(std::move(session_client)), sender(std::make_shared<SessionSender>(sessions)) {}

ApiClient::ApiClient(std::shared_ptr<const ApiSender> request_sender,
                     std::shared_ptr<const tavik::SessionClient> session_client)
    : sessions(std::move(session_client)), sender(std::move(request_sender)) {}

std::shared_ptr<Cache> new_cache() { return std::make_shared<Cache>(); }

boost::asio::awaitable<base::Result<tavik::Session>> current_session(
    std::shared_ptr<const tavik::SessionClient> sessions) {
  std::optional<tavik::Session> session;
  if (sessions) session = co_await tavik::get_session(std::move(sessions), tavik::SessionKey{});
  if (!session) co_return base::fail_of(NoActiveSession{}, "No active session");
  co_return std::move(*session);
}

std::shared_ptr<KivoClient> new_kivo_client(ApiClient api_client, std::shared_ptr<ClientFeatures> features,
                                            AccountType account_type, tavik::SdkVersion sdk,
                                            TokenKeyLoader token_key) {
  auto client = std::make_shared<KivoClient>();
  client->api_client = std::move(api_client);
  client->sdk = std::move(sdk);
  client->features = std::move(features);
  client->account_type = account_type;
  client->token_key = std::move(token_key);
  std::uint8_t mask = 0;
  if (RAND_bytes(&mask, 1) != 1) mask = 0;
  client->cache_mask = mask;
  return client;
}

bool is_non_existent_session_error(const base::Error& error) {
  // The session layer reports a session the service dropped as an error of
  // kind Auth whose cause reads "non-existent session" (that cause keeps the
  // refused refresh answer as its own cause); a send failure may carry the
  // same text one level further down.
  std::optional<tavik::ErrorKind> kind = tavik::api_error_kind(error);
  if (kind != tavik::ErrorKind::Send && kind != tavik::ErrorKind::Auth) return false;
  const base::Error* cause = error.cause();
  if (cause == nullptr) return false;
  if (cause->message() == "non-existent session") return true;
  return cause->cause() != nullptr && cause->cause()->message() == "non-existent session";
}

boost::asio::awaitable<base::Result<tavik::Session>> current_session(const KivoClient& client) {
  co_return co_await current_session(client.api_client.sessions);
}

boost::asio::awaitable<base::Result<tavik::HttpRes>> send_api_request(const KivoClient& client, tavik::HttpReq req) {
  if (!client.api_client.sender) co_return base::fail_of(NoActiveSession{}, "No active session");
  auto res = co_await client.api_client.sender->send(std::move(req), client.sdk);
  if (res) co_return std::move(*res);
  // No stored session: nothing was sent, and the error goes back as it is.
  if (res.error().is<NoActiveSession>()) co_return std::unexpected(std::move(res.error()));
  if (!is_non_existent_session_error(res.error())) {
    co_return base::fail(std::move(res.error()).context("Error sending request"));
  }
  LOG_WARN(kTarget, "Session has been invalidated by the server, clearing local data");
  auto cleared = co_await client.features->clear_local_data();
  if (!cleared) {
    LOG_WARN(kTarget, "Failed to clear local data after session invalidation: {}",
             base::format_with_causes(cleared.error()));
  }
  co_return base::fail_of(SessionInvalidatedError{}, "session has been invalidated");
}

boost::asio::awaitable<base::Result<std::shared_ptr<LocalKeyProvider>>> KivoClient::get_features_component() const {
  co_return co_await features->local_key_provider();
}

std::shared_ptr<const KivoClient> copy_client(const KivoClient& client) {
  return std::make_shared<const KivoClient>(client);
}

const std::shared_ptr<ClientFeatures>& client_features(const KivoClient& client) { return client.features; }

const std::shared_ptr<Cache>& client_cache(const KivoClient& client) { return client.cache; }

std::uint8_t client_cache_mask(const KivoClient& client) { return client.cache_mask; }

AccountType client_account_type(const KivoClient& client) { return client.account_type; }

bool client_restricted(const KivoClient& client) { return client.account_type != AccountType::User; }

#pragma GCC diagnostic push
// g++ 12 takes the key's buffer in the coroutine frame for a pointer into the frame itself.
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
boost::asio::awaitable<base::Result<base::SecretBytes>> client_token_key(const KivoClient& client) {
  if (!client.token_key) co_return base::fail("No personal access token key is available in this session");
  co_return co_await client.token_key(client);
}
#pragma GCC diagnostic pop

}  // namespace kivo
