#include "kivo/account/user_keys.h"

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "kivo-fs/file_system.h"
#include "kivo/api/answer.h"
#include "kivo/cache.h"
#include "kivo/client_access.h"
#include "kivo/crypto/local_crypto.h"
#include "kivo/host/client_features.h"

namespace kivo {
namespace {

constexpr const char* kLog = "kivo::user_keys";

}  // namespace

UserKeyList UserKeyList::clone() const {
  UserKeyList out;
  out.keys.reserve(keys.size());
  for (const auto& k : keys) out.keys.push_back(pgp::UnlockedKeyPair{k.public_key.clone(), k.private_key.clone()});
  return out;
}

base::SecretString serialize_locked_user_keys(const std::vector<api::LockedUserKey>& keys) {
  return base::json::to_json_secret(keys);
}

base::SecretString serialize_key_passphrases(const std::vector<api::SerializedKeyPassphrase>& list) {
  return base::json::to_json_secret(list);
}

pgp::KeyPassphraseMap build_passphrase_map(std::vector<KeyPassphrase> list) {
  pgp::KeyPassphraseMap map;
  for (KeyPassphrase& entry : list) {
    // Assigning over an existing entry releases the old bytes through the
    // zeroing allocator.
    map.insert_or_assign(entry.key_id, entry.passphrase.clone());
  }
  list.clear();
  return map;
}

std::pair<std::vector<base::SecretBytes>, std::vector<base::Bytes>> move_key_pairs(
    std::vector<pgp::UnlockedKeyPair> pairs) {
  std::pair<std::vector<base::SecretBytes>, std::vector<base::Bytes>> out;
  out.first.reserve(pairs.size());
  out.second.reserve(pairs.size());
  for (pgp::UnlockedKeyPair& pair : pairs) {
    out.first.push_back(pair.private_key.clone());
    out.second.emplace_back(pair.public_key.span().begin(), pair.public_key.span().end());
  }
  pairs.clear();  // both buffers of every pair are wiped on release
  return out;
}

boost::asio::awaitable<base::Result<std::vector<KeyPassphrase>>> load_key_passphrases(const KivoClient& client) {
  std::shared_ptr<fs::FileSystem> files = co_await client_features(client)->file_system();
  auto exists = co_await files->exists(std::string(kPassphrasesFile));
  if (!exists) co_return base::fail(std::move(exists.error()).context("failed to check if passphrases file exists"));
  if (!*exists) co_return base::fail("Passphrases file not found");
  auto sealed = co_await files->read(std::string(kPassphrasesFile));
  if (!sealed) co_return base::fail(std::move(sealed.error()).context("failed to get passphrases file"));
  auto plain = co_await decrypt_with_local_key(*client_features(client), *sealed);
  if (!plain) co_return base::fail(std::move(plain.error()).context("failed to decrypt passphrases"));
  auto records = base::json::from_json<std::vector<api::SerializedKeyPassphrase>>(plain->view());
  if (!records) co_return base::fail(std::move(records.error()).context("failed to decrypt passphrases"));
  std::vector<KeyPassphrase> out;
  out.reserve(records->size());
  for (const api::SerializedKeyPassphrase& record : *records) {
    auto bytes = decode_base64_secret(record.passphrase.view());
    // Every passphrase decoded so far is wiped as `out` goes.
    if (!bytes) co_return base::fail(std::move(bytes.error()).context("failed to decode passphrase"));
    out.push_back(KeyPassphrase{record.key_id, std::move(*bytes)});
  }
  co_return out;
}

boost::asio::awaitable<base::Result<std::optional<std::vector<api::LockedUserKey>>>> load_cached_user_keys(
    const KivoClient& client) {
  std::shared_ptr<fs::FileSystem> files = co_await client_features(client)->file_system();
  auto exists = co_await files->exists(std::string(kUserKeysFile));
  if (!exists) co_return base::fail(std::move(exists.error()).context("Error checking user keys"));
  if (!*exists) co_return std::optional<std::vector<api::LockedUserKey>>{};
  auto sealed = co_await files->read(std::string(kUserKeysFile));
  if (!sealed) co_return base::fail(std::move(sealed.error()).context("Error loading user keys"));
  auto plain = co_await decrypt_with_local_key(*client_features(client), *sealed);
  if (!plain) co_return base::fail(std::move(plain.error()).context("Error decrypting user keys"));
  auto keys = base::json::from_json<std::vector<api::LockedUserKey>>(plain->view());
  if (!keys) co_return base::fail(std::move(keys.error()).context("Error deserializing user keys"));
  co_return std::optional<std::vector<api::LockedUserKey>>(std::move(*keys));
}

boost::asio::awaitable<base::Result<std::vector<api::LockedUserKey>>> fetch_user_keys(const KivoClient& client) {
  LOG_DEBUG(kLog, "Fetching user keys");
  auto response = co_await send_api_request(client, tavik::new_request(tavik::Method::Get, "/core/v4/users"));
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto parsed = check_api_response<api::GetUserKeysResponse>(std::move(response), StatusForm::NumberAndReason);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  co_return api::locked_user_keys_from(parsed->user.keys);
}

boost::asio::awaitable<base::Result<std::vector<api::LockedUserKey>>> get_locked_user_keys(
    const KivoClient& client) {
  if (client_restricted(client)) co_return base::fail(std::string(kRestrictedUserKeys));
  auto cached = co_await load_cached_user_keys(client);
  if (!cached) {
    LOG_WARN(kLog, "Error loading cached user keys: {}", cached.error().message());
  } else if (cached->has_value() && !(*cached)->empty()) {
    co_return std::move(**cached);
  }
  // No file, an unusable file, or a file that holds no key: ask the service.
  auto fetched = co_await fetch_user_keys(client);
  if (!fetched) co_return base::fail(std::move(fetched.error()).context("Error fetching user keys"));

  base::SecretString json = serialize_locked_user_keys(*fetched);
  auto sealed = co_await encrypt_with_local_key(*client_features(client), json.bytes());
  if (!sealed) co_return base::fail(std::move(sealed.error()).context("Error encrypting user keys"));
  std::shared_ptr<fs::FileSystem> files = co_await client_features(client)->file_system();
  auto written = co_await files->write(std::move(*sealed), std::string(kUserKeysFile));
  if (!written) co_return base::fail(std::move(written.error()).context("Error caching user keys"));
  co_return std::move(*fetched);
}

boost::asio::awaitable<base::Result<UserKeyList>> open_user_keys(std::shared_ptr<const KivoClient> client) {
  auto passphrases = co_await load_key_passphrases(*client);
  if (!passphrases) co_return base::fail(std::move(passphrases.error()).context("Error getting key passphrases"));
  auto locked = co_await get_locked_user_keys(*client);
  if (!locked) co_return base::fail(std::move(locked.error()).context("Error fetching user keys"));
  std::shared_ptr<pgp::AccountCrypto> crypto = co_await client_features(*client)->account_crypto();
  pgp::KeyPassphraseMap map = build_passphrase_map(std::move(*passphrases));
  auto unlocked = co_await crypto->unlock_user_keys(std::move(*locked), std::move(map));
  if (!unlocked) co_return base::fail(std::move(unlocked.error()).context("Error opening user keys"));
  co_return UserKeyList(std::move(*unlocked));
}

boost::asio::awaitable<base::Result<std::vector<pgp::UnlockedKeyPair>>> get_user_keys(const KivoClient& client) {
  if (client_restricted(client)) co_return base::fail(std::string(kRestrictedUserKeys));
  // The loader runs on a copy of the client object; built as a local first,
  // since GCC 12 mishandles a capturing lambda made inside a co_await operand.
  auto loader = [copy = copy_client(client)]() -> boost::asio::awaitable<base::Result<UserKeyList>> {
    co_return co_await open_user_keys(copy);
  };
  Cache cache = *client_cache(client);
  auto keys = co_await cache.get_or_fetch_locked<UserKeysEntry>(std::move(loader));
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  co_return std::move(keys->keys);
}

boost::asio::awaitable<base::Result<pgp::UnlockedKeyPair>> first_user_key(const KivoClient& client) {
  if (client_restricted(client)) co_return base::fail(std::string(kRestrictedUserKeys));
  auto keys = co_await get_user_keys(client);
  if (!keys) co_return base::fail(std::move(keys.error()).context("Error getting user keys"));
  if (keys->empty()) co_return base::fail("Empty list of user keys");
  co_return std::move(keys->front());
}

}  // namespace kivo
