#include "kivo/account/address.h"
#include "kivo/account/user_keys.h"
#include "kivo/client_access.h"
#include "kivo/host/client_features.h"

namespace kivo {

boost::asio::awaitable<base::Result<pgp::UnlockedAddressKeys>> open_address_keys(const KivoClient& client,
                                                                                 std::vector<api::Key> keys) {
  auto user_keys = co_await get_user_keys(client);
  if (!user_keys) co_return base::fail(std::move(user_keys.error()).context("Error getting user keys"));
  std::shared_ptr<pgp::AccountCrypto> crypto = co_await client_features(client)->account_crypto();
  auto unlocked = co_await crypto->unlock_address_keys_with_user_keys(std::move(*user_keys), std::move(keys));
  if (!unlocked) co_return base::fail(std::move(unlocked.error()).context("Error opening address keys"));
  co_return std::move(*unlocked);
}

}  // namespace kivo
