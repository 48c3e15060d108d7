#include "kivo/auth/info.h"

#include <fmt/format.h>

#include "base/json.h"
#include "kivo/api/answer.h"
#include "kivo/auth/tavik_store.h"
#include "kivo/client.h"
#include "tavik/sessions/session.h"

namespace kivo::info {

std::string UserInfoUser::debug() const {
  return fmt::format("UserInfoUser {{ id: {}, name: {}, email: {} }}", base::json::debug_quote(id),
                     base::json::debug_quote(name), base::json::debug_quote(email));
}

std::string UserInfo::debug() const {
  std::string env_text = env.is_prod() ? "Prod" : env.is_atlas() ? "Atlas" : env.is_custom() ? "Custom" : "Scientist";
  return fmt::format("UserInfo {{ user: {}, env: {} }}", user.debug(), env_text);
}

UserInfoUser account_info_from_response(api::UserResponse response) {
  UserInfoUser user;
  user.id = std::move(response.id);
  user.name = response.name ? std::move(*response.name) : response.email;
  user.email = std::move(response.email);
  return user;
}

tavik::Env client_environment(const KivoClient& client) {
  if (client.api_client.sessions) {
    if (auto* store = dynamic_cast<auth::TavikStore*>(client.api_client.sessions->store.get())) {
      return store->store()->copy().env;
    }
  }
  return tavik::Env::prod();
}

boost::asio::awaitable<base::Result<UserInfo>> get_account_info(const KivoClient& client) {
  auto sent = co_await send_api_request(client, tavik::new_request(tavik::Method::Get, "/core/v4/users"));
  auto response = check_api_response<api::GetUserResponse>(std::move(sent), StatusForm::Number);
  if (!response) co_return std::unexpected(std::move(response.error()));
  UserInfo info{account_info_from_response(std::move(response->user)), client_environment(client)};
  co_return info;
}

boost::asio::awaitable<base::Result<api::PersonalAccessTokenSelfData>> get_personal_access_token_self(
    const KivoClient& client) {
  auto sent =
      co_await send_api_request(client, tavik::new_request(tavik::Method::Get, "/account/v4/personal-access-token/self"));
  auto response = check_api_response<api::PersonalAccessTokenSelfResponse>(std::move(sent), StatusForm::Number);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return std::move(response->personal_access_token);
}

boost::asio::awaitable<base::Result<std::string>> get_personal_access_token_info(const KivoClient& client) {
  auto self = co_await get_personal_access_token_self(client);
  if (!self) co_return std::unexpected(std::move(self.error()));
  co_return std::move(self->name);
}

}  // namespace kivo::info
