#include "kivo/account/org.h"

#include "base/json.h"
#include "kivo/account/user_keys.h"
#include "kivo/api/answer.h"
#include "kivo/cache.h"
#include "kivo/client_access.h"
#include "kivo/host/client_features.h"
#include "kivo/pgp/native.h"

namespace kivo {
namespace {

base::Bytes bytes_of(const std::string& text) { return base::Bytes(text.begin(), text.end()); }

// Steps a to d of opening the token: the user keys decrypt it, and the
// detached signature must verify against them under the organization context.
boost::asio::awaitable<base::Result<base::SecretBytes>> decrypt_token(const KivoClient& client,
                                                                     const api::OrganizationKey& key,
                                                                     pgp::PgpProvider& provider) {
  if (!key.token || !key.signature) co_return base::fail("Missing token or signature for Organization Key");
  auto user_keys = co_await get_user_keys(client);
  if (!user_keys) co_return base::fail(std::move(user_keys.error()).context("Error getting user keys"));
  auto [private_keys, public_keys] = move_key_pairs(std::move(*user_keys));
  pgp::SignedMessage message = pgp::SignedMessage::detached_armored(bytes_of(*key.signature), bytes_of(*key.token));
  auto passphrase = co_await provider.pgp_decrypt_and_verify_message(
      std::move(message), std::move(private_keys), std::move(public_keys), std::string(kOrganizationKeyContext));
  if (!passphrase) co_return base::fail(std::move(passphrase.error()).context("Error decrypting token"));
  co_return std::move(*passphrase);
}

}  // namespace

boost::asio::awaitable<base::Result<api::OrganizationKey>> get_organization_key(const KivoClient& client) {
  Cache cache = *client_cache(client);
  if (auto cached = co_await cache.get<OrganizationKeyEntry>()) co_return std::move(*cached);
  auto response =
      co_await send_api_request(client, tavik::new_request(tavik::Method::Get, "/core/v4/organizations/keys"));
  if (!response) co_return base::fail(std::move(response.error()).context("Error fetching organization key"));
  auto parsed = check_api_response<api::OrganizationKey>(std::move(response), StatusForm::NumberAndReason);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  co_await cache.insert<OrganizationKeyEntry>(*parsed);
  co_return std::move(*parsed);
}

boost::asio::awaitable<base::Result<OpenedOrganizationKey>> unlock_organization_key(const KivoClient& client,
                                                                                   api::OrganizationKey key) {
  if (!key.passwordless && (!key.private_key || !key.token || !key.signature)) {
    co_return base::fail("Cannot open OrganizationKey");
  }
  std::shared_ptr<pgp::PgpProvider> provider = co_await client_features(client)->pgp_provider();
  if (!key.private_key) co_return base::fail("Could not access private key for org key");
  auto unarmored = co_await provider->pgp_unarmor(bytes_of(*key.private_key));
  if (!unarmored) co_return base::fail(std::move(unarmored.error()).context("Error unarmoring org key"));

  auto passphrase = co_await decrypt_token(client, key, *provider);
  if (!passphrase) {
    co_return base::fail(
        std::move(passphrase.error()).context("Error decrypting address_key_token for organization key"));
  }
  auto unlocked = co_await provider->pgp_import_private_key(std::move(*unarmored), std::move(*passphrase));
  if (!unlocked) co_return base::fail(std::move(unlocked.error()).context("Error opening org private key"));
  auto public_key = co_await provider->pgp_public_key_from_private_key(unlocked->clone());
  if (!public_key) co_return base::fail(std::move(public_key.error()).context("Error getting public org key"));
  co_return OpenedOrganizationKey{std::move(*unlocked), std::move(*public_key)};
}

boost::asio::awaitable<base::Result<pgp::UnlockedAddressKeys>> open_organization_key(const KivoClient& client,
                                                                                     std::vector<api::Key> keys) {
  auto record = co_await get_organization_key(client);
  if (!record) co_return base::fail(std::move(record.error()).context("Error getting organization key"));
  auto opened = co_await unlock_organization_key(client, std::move(*record));
  if (!opened) co_return base::fail(std::move(opened.error()).context("Error opening org key"));
  std::shared_ptr<pgp::AccountCrypto> crypto = co_await client_features(client)->account_crypto();
  std::vector<base::SecretBytes> private_keys;
  private_keys.push_back(std::move(opened->private_key));
  std::vector<base::SecretBytes> public_keys;
  public_keys.push_back(base::SecretBytes(opened->public_key));
  auto unlocked =
      co_await crypto->unlock_address_keys(std::move(private_keys), std::move(public_keys), std::move(keys));
  if (!unlocked) co_return base::fail(std::move(unlocked.error()).context("Error opening address keys"));
  co_return std::move(*unlocked);
}

}  // namespace kivo
