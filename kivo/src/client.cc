#include "kivo/client.h"

#include <openssl/rand.h>

#include "base/error_text.h"
#include "base/log.h"
#include "kivo/errors.h"
#include "tavik/error.h"

namespace kivo {

namespace {
constexpr const char* kTarget = "kivo::client";
}

std::shared_ptr<KivoClient> new_kivo_client(ApiClient api_client, std::shared_ptr<ClientFeatures> features,
                                            AccountType account_type, tavik::SdkVersion sdk) {
  auto client = std::make_shared<KivoClient>();
  client->api_client = std::move(api_client);
  client->sdk = std::move(sdk);
  client->features = std::move(features);
  client->account_type = account_type;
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

boost::asio::awaitable<base::Result<tavik::Session>> KivoClient::current_session() const {
  auto session = co_await tavik::get_session(api_client.sessions, tavik::SessionKey{});
  if (!session) co_return base::fail("No active session");
  co_return std::move(*session);
}

boost::asio::awaitable<base::Result<tavik::HttpRes>> KivoClient::send_api_request(tavik::HttpReq req) const {
  auto session = co_await current_session();
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto res = co_await session->send_with_sdk(std::move(req), sdk);
  if (res) co_return std::move(*res);
  if (!is_non_existent_session_error(res.error())) {
    co_return base::fail(std::move(res.error()).context("Error sending request"));
  }
  LOG_WARN(kTarget, "Session has been invalidated by the server, clearing local data");
  auto cleared = co_await features->clear_local_data();
  if (!cleared) {
    LOG_WARN(kTarget, "Failed to clear local data after session invalidation: {}",
             base::format_with_causes(cleared.error()));
  }
  co_return base::fail_of(SessionInvalidatedError{}, "session has been invalidated");
}

boost::asio::awaitable<base::Result<std::shared_ptr<LocalKeyProvider>>> KivoClient::get_features_component() const {
  co_return co_await features->local_key_provider();
}

}  // namespace kivo
