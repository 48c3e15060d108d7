#include "kivo/account/key_salts.h"

#include "base/json.h"
#include "kivo-fs/file_system.h"
#include "kivo/api/answer.h"
#include "kivo/client_access.h"
#include "kivo/crypto/local_crypto.h"
#include "kivo/host/client_features.h"

namespace kivo {

boost::asio::awaitable<base::Result<std::vector<api::KeySaltResponse>>> fetch_key_salts(const KivoClient& client) {
  auto response = co_await send_api_request(client, tavik::new_request(tavik::Method::Get, "/core/v4/keys/salts"));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (!is_success(response->status)) co_return base::fail("HTTP Status: " + std::to_string(response->status));
  auto parsed = base::json::from_json<api::GetKeySaltsResponse>(response->body);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  co_return std::move(parsed->key_salts);
}

boost::asio::awaitable<base::Result<std::vector<KeyPassphrase>>> store_key_passphrases(
    pgp::KeyPassphraseMap passphrases, const KivoClient& client) {
  std::vector<api::SerializedKeyPassphrase> serialized;
  std::vector<KeyPassphrase> written;
  serialized.reserve(passphrases.size());
  written.reserve(passphrases.size());
  for (auto& [key_id, passphrase] : passphrases) {
    serialized.push_back(api::serialize_key_passphrase(key_id, passphrase));
    written.push_back(KeyPassphrase{key_id, std::move(passphrase)});
  }
  passphrases.clear();
  // The JSON writer cannot fail on these records, so "failed to serialize
  // passphrases" has no path here.
  base::SecretString json = serialize_key_passphrases(serialized);
  auto sealed = co_await encrypt_with_local_key(*client_features(client), json.bytes());
  if (!sealed) co_return base::fail(std::move(sealed.error()).context("failed to encrypt passphrases"));
  std::shared_ptr<fs::FileSystem> files = co_await client_features(client)->file_system();
  auto stored = co_await files->write(std::move(*sealed), std::string(kPassphrasesFile));
  if (!stored) co_return base::fail(std::move(stored.error()).context("failed to store passphrases"));
  co_return written;
}

boost::asio::awaitable<base::Result<void>> setup_key_passphrases(const KivoClient& client,
                                                                 base::SecretBytes key_password) {
  auto salts = co_await fetch_key_salts(client);
  if (!salts) co_return base::fail(std::move(salts.error()).context("failed to fetch salts"));
  std::shared_ptr<pgp::AccountCrypto> crypto = co_await client_features(client)->account_crypto();
  auto derived = co_await crypto->derive_key_passphrases(std::move(*salts), std::move(key_password));
  if (!derived) co_return base::fail(std::move(derived.error()).context("failed to generate passphrases"));
  auto stored = co_await store_key_passphrases(std::move(*derived), client);
  if (!stored) co_return base::fail(std::move(stored.error()).context("failed to store passphrases"));
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<void>> store_passphrase_for_all_user_keys(const KivoClient& client,
                                                                              base::SecretBytes passphrase) {
  auto locked = co_await get_locked_user_keys(client);
  if (!locked) co_return base::fail(std::move(locked.error()).context("failed to load user keys"));
  pgp::KeyPassphraseMap map;
  for (const api::LockedUserKey& key : *locked) map.insert_or_assign(key.id, passphrase.clone());
  locked->clear();
  auto stored = co_await store_key_passphrases(std::move(map), client);
  if (!stored) co_return base::fail(std::move(stored.error()).context("failed to store passphrases"));
  co_return base::Result<void>{};
}

}  // namespace kivo
