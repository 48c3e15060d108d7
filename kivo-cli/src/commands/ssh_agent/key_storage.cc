#include "commands/ssh_agent/key_storage.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "base/blocking.h"
#include "base/error_text.h"
#include "base/log.h"
#include "base/sync.h"
#include "kivo/crypto/password_key.h"
#include "kivo/ssh/sign.h"

namespace kivo::cli::ssh_agent {

namespace {

constexpr const char* kLog = "kivo_cli::commands::ssh_agent::key_storage";
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kHashSize = 32;

base::SecretBytes apply_mask(std::span<const std::uint8_t> bytes, std::uint8_t mask) {
  base::SecretBytes out(bytes);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= mask;
  return out;
}

// The PHC string of Argon2id over the passphrase with a fresh salt.
base::Result<std::string> hash_passphrase(const base::SecretString& passphrase, const LockHashParams& params) {
  std::uint8_t salt[kSaltSize];
  if (!fill_password_salt(salt)) return base::fail("no random salt");
  return encode_password_hash(passphrase, salt,
                              PasswordKeyParams{.memory_kib = params.memory_kib,
                                                .iterations = params.time_cost,
                                                .parallelism = params.parallelism},
                              kHashSize);
}

// Key blobs in byte order, as std::less orders them. Compared as text: GCC 12
// warns falsely (-Wstringop-overread, a length above any object size) on the
// three-way comparison that std::less of two byte vectors instantiates.
struct KeyDataLess {
  bool operator()(const base::Bytes& a, const base::Bytes& b) const {
    return std::string_view(reinterpret_cast<const char*>(a.data()), a.size()) <
           std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  }
};

}  // namespace

struct KeyStorage::State {
  std::shared_ptr<NewIdentityChannel> new_identities;
  LockHashParams params;
  mutable base::AsyncRwLock identities_lock;
  std::vector<StoredIdentity> identities;
  mutable base::AsyncRwLock lock_state_lock;
  std::optional<std::string> lock_hash;
};

StoredIdentity StoredIdentity::clone() const {
  return StoredIdentity{public_key, masked_private_key.clone(), comment, source, certificate, expires_at, key_data,
                        mask};
}

base::Result<StoredIdentity> new_stored_identity(const ssh::KeyPair& key, std::string comment,
                                                 std::optional<IdentitySource> source,
                                                 std::optional<Clock::time_point> expires_at) {
  StoredIdentity out;
  out.public_key = key.public_key();
  out.key_data = key.public_key().blob;
  if (RAND_bytes(&out.mask, 1) != 1) return base::fail("Failed to serialize private key: no random mask");
  const base::SecretString text = ssh::PrivateKey::unencrypted(key.clone()).to_openssh();
  out.masked_private_key = apply_mask(base::as_bytes(text.view()), out.mask);
  out.comment = std::move(comment);
  out.source = std::move(source);
  out.expires_at = expires_at;
  return out;
}

base::Result<ssh::KeyPair> unmask_private_key(const StoredIdentity& identity) {
  const base::SecretBytes clear = apply_mask(identity.masked_private_key.span(), identity.mask);
  auto key = ssh::read_openssh_private_key(clear.view());
  if (!key || key->key_pair() == nullptr) {
    std::string why = key ? "the key is encrypted" : key.error().message();
    return base::fail(fmt::format("Failed to deserialize private key: {}", why));
  }
  return key->key_pair()->clone();
}

KeyStorage::KeyStorage(std::shared_ptr<NewIdentityChannel> new_identities, LockHashParams params)
    : state_(std::make_shared<State>()) {
  state_->new_identities = std::move(new_identities);
  state_->params = params;
}

const LockHashParams& KeyStorage::lock_hash_params() const { return state_->params; }

boost::asio::awaitable<bool> KeyStorage::is_locked() const {
  auto guard = co_await state_->lock_state_lock.read();
  co_return state_->lock_hash.has_value();
}

boost::asio::awaitable<base::Result<void>> KeyStorage::lock_storage(const base::SecretString& passphrase) const {
  const bool locked = co_await is_locked();
  if (locked) {
    LOG_WARN(kLog, "Refusing lock request: agent is already locked");
    co_return base::fail("agent is already locked");
  }
  // 64 MiB and three passes: off the I/O threads.
  auto hashing = base::run_blocking([pass = base::SecretString(passphrase.view()), params = state_->params] {
    return hash_passphrase(pass, params);
  });
  auto hash = co_await std::move(hashing);
  if (!hash) {
    LOG_ERROR(kLog, "Failed to hash lock password: {}", base::format_with_causes(hash.error()));
    co_return std::unexpected(std::move(hash.error()));
  }
  auto guard = co_await state_->lock_state_lock.write();
  if (state_->lock_hash) {
    // Another lock request got in while this one was hashing.
    LOG_WARN(kLog, "Refusing lock request: agent is already locked");
    co_return base::fail("agent is already locked");
  }
  state_->lock_hash = std::move(*hash);
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<void>> KeyStorage::unlock_storage(const base::SecretString& passphrase) const {
  std::optional<std::string> hash;
  {
    auto guard = co_await state_->lock_state_lock.read();
    hash = state_->lock_hash;
  }
  if (!hash) {
    LOG_WARN(kLog, "Refusing unlock request: agent is not locked");
    co_return base::fail("agent is not locked");
  }
  auto verifying =
      base::run_blocking([pass = base::SecretString(passphrase.view()), h = *hash]() -> base::Result<bool> {
        return verify_password_hash(h, pass);
      });
  auto verified = co_await std::move(verifying);
  if (!verified || !*verified) {
    LOG_WARN(kLog, "Refusing unlock request: wrong password");
    co_return base::fail("wrong password");
  }
  auto guard = co_await state_->lock_state_lock.write();
  state_->lock_hash.reset();
  co_return base::Result<void>{};
}

boost::asio::awaitable<std::vector<ssh::agent::IdentityEntry>> KeyStorage::list_identities() const {
  auto guard = co_await state_->identities_lock.read();
  std::vector<ssh::agent::IdentityEntry> out;
  out.reserve(state_->identities.size());
  for (const auto& identity : state_->identities) out.push_back({identity.key_data, identity.comment});
  co_return out;
}

boost::asio::awaitable<std::vector<IdentitySummary>> KeyStorage::summaries() const {
  auto guard = co_await state_->identities_lock.read();
  std::vector<IdentitySummary> out;
  for (const auto& identity : state_->identities) {
    out.push_back({identity.comment, ssh::sha256_fingerprint(identity.public_key.blob)});
  }
  co_return out;
}

boost::asio::awaitable<std::size_t> KeyStorage::remove_expired() const {
  auto guard = co_await state_->identities_lock.write();
  const auto now = Clock::now();
  auto& list = state_->identities;
  const std::size_t before = list.size();
  std::erase_if(list, [&](const StoredIdentity& i) { return i.expires_at && *i.expires_at <= now; });
  co_return before - list.size();
}

boost::asio::awaitable<std::optional<StoredIdentity>> KeyStorage::find_identity(
    std::span<const std::uint8_t> key_data) const {
  auto guard = co_await state_->identities_lock.read();
  for (const auto& identity : state_->identities) {
    if (std::ranges::equal(identity.public_key.blob, key_data)) co_return identity.clone();
  }
  co_return std::nullopt;
}

boost::asio::awaitable<void> KeyStorage::add_client_identity(StoredIdentity identity) const {
  auto guard = co_await state_->identities_lock.write();
  for (const auto& stored : state_->identities) {
    if (stored.public_key.blob == identity.public_key.blob) co_return;
  }
  if (state_->new_identities) {
    auto copy = std::make_shared<StoredIdentity>(identity.clone());
    if (!state_->new_identities->try_send(boost::system::error_code{}, std::move(copy))) {
      LOG_WARN(kLog, "Failed to send identity add: {}", "channel closed");
    }
  }
  state_->identities.push_back(std::move(identity));
}

boost::asio::awaitable<std::optional<std::string>> KeyStorage::attach_certificate(ssh::Certificate certificate) const {
  auto guard = co_await state_->identities_lock.write();
  for (auto& stored : state_->identities) {
    if (stored.public_key.blob == certificate.key.blob) {
      stored.certificate = std::move(certificate);
      co_return stored.comment;
    }
  }
  co_return std::nullopt;
}

boost::asio::awaitable<base::Result<void>> KeyStorage::remove_identity(std::span<const std::uint8_t> key_data,
                                                                       bool fail_not_found) const {
  auto guard = co_await state_->identities_lock.write();
  auto& list = state_->identities;
  auto it = std::ranges::find_if(
      list, [&](const StoredIdentity& i) { return std::ranges::equal(i.public_key.blob, key_data); });
  if (it != list.end()) {
    list.erase(it);
    co_return base::Result<void>{};
  }
  if (fail_not_found) co_return base::fail("Failed to remove identity: identity not found");
  LOG_WARN(kLog, "Asked to remove an identity, but we could not find it. Not erroring as fail_not_found is false");
  co_return base::Result<void>{};
}

boost::asio::awaitable<void> KeyStorage::replace_vault_identities(std::vector<StoredIdentity> identities) const {
  co_await replace_share_identities(std::move(identities), [](const std::string&) { return true; });
}

boost::asio::awaitable<std::size_t> KeyStorage::replace_share_identities(
    std::vector<StoredIdentity> identities, std::function<bool(const std::string& share_id)> replaced) const {
  auto guard = co_await state_->identities_lock.write();
  std::map<base::Bytes, StoredIdentity, KeyDataLess> merged;
  for (auto& stored : state_->identities) {
    if (!stored.source) merged.insert_or_assign(stored.key_data, std::move(stored));
  }
  for (auto& stored : state_->identities) {
    if (stored.source && !replaced(stored.source->share_id))
      merged.insert_or_assign(stored.key_data, std::move(stored));
  }
  for (auto& identity : identities) merged.insert_or_assign(identity.key_data, std::move(identity));
  std::vector<StoredIdentity> list;
  list.reserve(merged.size());
  std::size_t vault_identities = 0;
  for (auto& [key, identity] : merged) {
    if (identity.source) ++vault_identities;
    list.push_back(std::move(identity));
  }
  state_->identities = std::move(list);
  co_return vault_identities;
}

boost::asio::awaitable<void> KeyStorage::upsert_vault_identity(StoredIdentity identity) const {
  auto guard = co_await state_->identities_lock.write();
  if (identity.source) {
    for (auto& stored : state_->identities) {
      if (stored.source == identity.source) {
        LOG_INFO(kLog, "Updating existing SSH key: {}", identity.comment);
        stored = std::move(identity);
        co_return;
      }
    }
  }
  LOG_INFO(kLog, "Adding new SSH key: {}", identity.comment);
  state_->identities.push_back(std::move(identity));
}

boost::asio::awaitable<base::Result<void>> KeyStorage::remove_item_identity(const std::string& share_id,
                                                                            const std::string& item_id) const {
  auto guard = co_await state_->identities_lock.write();
  auto& list = state_->identities;
  const IdentitySource wanted{share_id, item_id};
  auto it = std::ranges::find_if(list, [&](const StoredIdentity& i) { return i.source == wanted; });
  if (it == list.end()) co_return base::fail("Identity not found or not from OstrelKivo");
  LOG_INFO(kLog, "Removing SSH key: {}", it->comment);
  list.erase(it);
  co_return base::Result<void>{};
}

boost::asio::awaitable<void> KeyStorage::remove_share_identities(const std::string& share_id) const {
  auto guard = co_await state_->identities_lock.write();
  const std::size_t removed = std::erase_if(
      state_->identities, [&](const StoredIdentity& i) { return i.source && i.source->share_id == share_id; });
  if (removed > 0) LOG_INFO(kLog, "Removed {} SSH key(s) for deleted share {}", removed, share_id);
}

boost::asio::awaitable<void> KeyStorage::remove_all_identities() const {
  auto guard = co_await state_->identities_lock.write();
  state_->identities.clear();
}

}  // namespace kivo::cli::ssh_agent
