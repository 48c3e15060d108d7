#include "kivo/shares/open_key.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "base/error_text.h"
#include "base/log.h"
#include "kivo/account/address.h"
#include "kivo/account/keys.h"
#include "kivo/account/user_keys.h"
#include "kivo/cache.h"
#include "kivo/client_access.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/host/client_features.h"
#include "kivo/host/storage.h"
#include "kivo/pgp/native.h"
#include "kivo/shares/groups.h"
#include "kivo/shares/keys.h"
#include "kivo/shares/list.h"

namespace kivo {

namespace {

constexpr const char* kLog = "kivo::share::open_key";

// Wipes the key record when it goes out of scope, whatever path is taken.
struct WipeOnExit {
  ShareKey& key;
  ~WipeOnExit() { zeroize_key_buffer(key); }
};

base::Bytes copy_bytes(const base::SecretBytes& secret) { return base::Bytes(secret.span().begin(), secret.span().end()); }

// The keys a command opened and has not written yet, one set per share in
// the order opened. Shared by the command's openings, whatever thread they
// run on; closed by the commit, after which openings write on their own.
struct HeldShareKeys {
  std::mutex mutex;
  bool closed = false;
  std::vector<ShareKeySet> sets;
};

struct ShareKeyBatchEntry {
  using Value = std::shared_ptr<HeldShareKeys>;
};

boost::asio::awaitable<std::shared_ptr<HeldShareKeys>> open_batch(const KivoClient& client) {
  Cache cache = *client_cache(client);
  auto held = co_await cache.get<ShareKeyBatchEntry>();
  co_return held ? std::move(*held) : nullptr;
}

// A copy of the keys held for the share; nothing when none are.
std::optional<std::vector<ShareKey>> held_keys(HeldShareKeys& held, const std::string& share_id) {
  std::lock_guard lock(held.mutex);
  for (const ShareKeySet& set : held.sets) {
    if (set.share_id == share_id) return clone_share_keys(set.keys);
  }
  return std::nullopt;
}

// Takes the keys into the batch, replacing those held for the share; gives
// them back when the batch is already closed.
std::optional<std::vector<ShareKey>> hold_keys(HeldShareKeys& held, const std::string& share_id,
                                               std::vector<ShareKey> keys) {
  std::lock_guard lock(held.mutex);
  if (held.closed) return keys;
  for (ShareKeySet& set : held.sets) {
    if (set.share_id == share_id) {
      zeroize_share_keys(set.keys);
      set.keys = std::move(keys);
      return std::nullopt;
    }
  }
  held.sets.push_back(ShareKeySet{share_id, std::move(keys)});
  return std::nullopt;
}

boost::asio::awaitable<void> write_share_key_sets(const KivoClient& client,
                                                                  std::vector<ShareKeySet> sets) {
  auto data = co_await client_features(client)->data_storage();
  if (!data) {
    for (ShareKeySet& set : sets) zeroize_share_keys(set.keys);
    co_return;
  }
  std::shared_ptr<ShareKeyStorage> storage = co_await (*data)->get_share_key_storage();
  auto saved = co_await storage->save_share_key_sets(std::move(sets));
  if (!saved) LOG_WARN(kLog, "Error storing share keys: {}", base::format_with_causes(saved.error()));
}

// The share's stored keys; nothing when the store cannot be reached or read.
boost::asio::awaitable<std::vector<ShareKey>> load_stored_keys(const KivoClient& client,
                                                                               std::string share_id) {
  if (std::shared_ptr<HeldShareKeys> held = co_await open_batch(client)) {
    if (auto keys = held_keys(*held, share_id)) co_return std::move(*keys);
  }
  auto data = co_await client_features(client)->data_storage();
  if (!data) co_return std::vector<ShareKey>{};
  std::shared_ptr<ShareKeyStorage> storage = co_await (*data)->get_share_key_storage();
  auto loaded = co_await storage->load_share_keys(std::move(share_id));
  if (!loaded || !*loaded) co_return std::vector<ShareKey>{};
  co_return std::move(**loaded);
}

boost::asio::awaitable<base::Result<ShareKey>> open_with_token_key(const KivoClient& client,
                                                                                   const ShareKey& encrypted_key) {
  auto key = co_await client_token_key(client);
  if (!key) {
    co_return base::fail(std::move(key.error())
                             .context("Error getting local personal access token key")
                             .context("Error opening ShareKey for Share"));
  }
  auto plain = decrypt_symmetric(encrypted_key.key.span(), key->span(), EncryptionTagKind::ShareKey);
  if (!plain) {
    co_return base::fail(base::Error("Error decrypting share key with personal access token key: " +
                                     plain.error().message())
                             .context("Error opening ShareKey for Share"));
  }
  co_return ShareKey{std::move(*plain), encrypted_key.key_rotation};
}

boost::asio::awaitable<base::Result<ShareKey>> open_with_user_keys(const KivoClient& client,
                                                                                   const ShareKey& encrypted_key) {
  auto user_keys = co_await get_user_keys(client);
  if (!user_keys) co_return base::fail(std::move(user_keys.error()).context("Error opening ShareKey for Share"));
  std::shared_ptr<pgp::PgpProvider> provider = co_await client_features(client)->pgp_provider();
  auto [private_keys, public_keys] = move_key_pairs(std::move(*user_keys));
  auto plain = co_await provider->pgp_decrypt_and_verify(copy_bytes(encrypted_key.key), std::move(private_keys),
                                                         std::move(public_keys), std::nullopt);
  if (!plain) {
    co_return base::fail(
        std::move(plain.error()).context("failed to open ShareKey").context("Error opening ShareKey for Share"));
  }
  co_return ShareKey{std::move(*plain), encrypted_key.key_rotation};
}

}  // namespace

base::Result<const ShareKey*> newest_share_key(const std::vector<ShareKey>& keys) {
  const ShareKey* newest = nullptr;
  for (const ShareKey& key : keys) {
    if (newest == nullptr || key.key_rotation >= newest->key_rotation) newest = &key;
  }
  if (newest == nullptr) return base::fail("No latest ShareKey");
  return newest;
}

boost::asio::awaitable<base::Result<ShareKey>> open_group_share_key(const KivoClient& client,
                                                                    ShareKey encrypted_key, std::string address_id,
                                                                    std::string group_id) {
  WipeOnExit wipe{encrypted_key};
  auto address = co_await get_address(client, std::move(address_id));
  if (!address) co_return base::fail(std::move(address.error()).context("Failed to get address"));
  auto address_keys = co_await open_address_keys(client, std::move(address->keys));
  if (!address_keys) co_return base::fail(std::move(address_keys.error()).context("Failed to open address keys"));
  auto groups = co_await get_groups(client);
  if (!groups) co_return base::fail(std::move(groups.error()).context("Failed to fetch groups"));
  const Group* group = nullptr;
  for (const Group& g : *groups) {
    if (g.id == group_id) {
      group = &g;
      break;
    }
  }
  if (group == nullptr) co_return base::fail("Could not find invited group");
  auto group_keys = co_await get_public_keys_for_email(client, group->address.email, false);
  if (!group_keys) co_return base::fail(std::move(group_keys.error()).context("Error getting public keys for group"));

  std::shared_ptr<pgp::PgpProvider> provider = co_await client_features(client)->pgp_provider();
  std::vector<base::SecretBytes> private_keys;
  private_keys.reserve(address_keys->size());
  for (auto& [id, key] : *address_keys) private_keys.push_back(std::move(key.private_key));
  auto plain = co_await provider->pgp_decrypt_and_verify(copy_bytes(encrypted_key.key), std::move(private_keys),
                                                         std::move(*group_keys), std::nullopt);
  if (!plain) co_return base::fail(std::move(plain.error()).context("failed to open ShareKey"));
  co_return ShareKey{std::move(*plain), encrypted_key.key_rotation};
}

boost::asio::awaitable<base::Result<ShareKey>> open_share_key(const KivoClient& client, const Share& share,
                                                              ShareKey encrypted_key) {
  WipeOnExit wipe{encrypted_key};
  std::vector<ShareKey> stored = co_await load_stored_keys(client, share.share_id);
  for (ShareKey& candidate : stored) {
    if (candidate.key_rotation == encrypted_key.key_rotation) {
      LOG_TRACE(kLog, "Using cached decrypted share key from database for rotation {}", candidate.key_rotation);
      ShareKey found = std::move(candidate);
      zeroize_share_keys(stored);
      co_return found;
    }
  }
  zeroize_share_keys(stored);

  if (share.group_id) {
    ShareKey moved{std::move(encrypted_key.key), encrypted_key.key_rotation};
    auto opened = co_await open_group_share_key(client, std::move(moved), share.address_id, *share.group_id);
    if (!opened) co_return base::fail(std::move(opened.error()).context("Error opening ShareKey for Share via Group"));
    co_return std::move(*opened);
  }
  if (client_restricted(client)) co_return co_await open_with_token_key(client, encrypted_key);
  co_return co_await open_with_user_keys(client, encrypted_key);
}

boost::asio::awaitable<base::Result<std::vector<ShareKey>>> open_share_keys(const KivoClient& client,
                                                                            std::string share_id,
                                                                            bool skip_local_keys) {
  if (!skip_local_keys) {
    std::vector<ShareKey> stored = co_await load_stored_keys(client, share_id);
    if (!stored.empty()) {
      LOG_TRACE(kLog, "Using {} cached decrypted share keys from database", stored.size());
      co_return stored;
    }
  }
  LOG_TRACE(kLog, "Share keys not in cache, fetching and opening all");

  auto encrypted = co_await get_share_keys(client, share_id);
  if (!encrypted) co_return std::unexpected(std::move(encrypted.error()));
  auto share = co_await get_share(client, share_id);
  if (!share) {
    zeroize_share_keys(*encrypted);
    co_return base::fail(std::move(share.error()).context("Error getting share"));
  }

  std::vector<ShareKey> opened;
  opened.reserve(encrypted->size());
  for (ShareKey& key : *encrypted) {
    ShareKey taken{std::move(key.key), key.key_rotation};
    zeroize_key_buffer(key);
    auto one = co_await open_share_key(client, *share, std::move(taken));
    if (!one) {
      zeroize_share_keys(*encrypted);
      zeroize_share_keys(opened);
      co_return base::fail(std::move(one.error()).context("Error opening share key"));
    }
    opened.push_back(std::move(*one));
  }
  encrypted->clear();

  std::optional<std::vector<ShareKey>> to_write = clone_share_keys(opened);
  if (std::shared_ptr<HeldShareKeys> held = co_await open_batch(client)) {
    to_write = hold_keys(*held, share_id, std::move(*to_write));
  }
  if (to_write) {
    std::vector<ShareKeySet> sets;
    sets.push_back(ShareKeySet{std::move(share_id), std::move(*to_write)});
    co_await write_share_key_sets(client, std::move(sets));
  }
  co_return opened;
}

boost::asio::awaitable<void> begin_share_key_batch(const KivoClient& client) {
  Cache cache = *client_cache(client);
  co_await cache.with_entry<ShareKeyBatchEntry>([](std::shared_ptr<HeldShareKeys>& held) {
    if (!held) held = std::make_shared<HeldShareKeys>();
    return true;
  });
}

boost::asio::awaitable<void> commit_share_key_batch(const KivoClient& client) {
  std::shared_ptr<HeldShareKeys> held = co_await open_batch(client);
  if (!held) co_return;
  Cache cache = *client_cache(client);
  co_await cache.invalidate<ShareKeyBatchEntry>();
  std::vector<ShareKeySet> sets;
  {
    std::lock_guard lock(held->mutex);
    held->closed = true;
    sets = std::move(held->sets);
    held->sets.clear();
  }
  if (sets.empty()) co_return;
  co_await write_share_key_sets(client, std::move(sets));
}

namespace {

// Moves the first key of the rotation out of the list and wipes the rest.
std::optional<ShareKey> take_rotation(std::vector<ShareKey>& keys, std::uint8_t key_rotation) {
  std::optional<ShareKey> found;
  for (ShareKey& k : keys) {
    if (!found && k.key_rotation == key_rotation) {
      found = ShareKey{std::move(k.key), k.key_rotation};
    }
    zeroize_key_buffer(k);
  }
  keys.clear();
  return found;
}

}  // namespace

boost::asio::awaitable<base::Result<ShareKey>> open_share_key_for_rotation(const KivoClient& client,
                                                                           std::string share_id,
                                                                           std::uint8_t key_rotation) {
  auto first = co_await open_share_keys(client, share_id, false);
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (auto found = take_rotation(*first, key_rotation)) co_return std::move(*found);
  LOG_TRACE(kLog, "Share key not in cache, re-fetching and opening for rotation {}", key_rotation);
  auto second = co_await open_share_keys(client, std::move(share_id), true);
  if (!second) co_return std::unexpected(std::move(second.error()));
  if (auto found = take_rotation(*second, key_rotation)) co_return std::move(*found);
  co_return base::fail("Could not find share key for rotation");
}

boost::asio::awaitable<base::Result<ShareKey>> open_newest_share_key(const KivoClient& client,
                                                                     const std::string& share_id,
                                                                     const NewestShareKeyContexts& contexts) {
  auto keys = co_await get_share_keys(client, share_id);
  if (!keys) co_return base::fail(std::move(keys.error()).context(std::string(contexts.keys)));
  auto newest = newest_share_key(*keys);
  if (!newest) {
    zeroize_share_keys(*keys);
    if (contexts.none) co_return base::fail(std::string(*contexts.none));
    co_return std::unexpected(std::move(newest.error()));
  }
  const std::uint8_t rotation = (*newest)->key_rotation;
  zeroize_share_keys(*keys);
  auto opened = co_await open_share_key_for_rotation(client, share_id, rotation);
  if (!opened) co_return base::fail(std::move(opened.error()).context(std::string(contexts.open)));
  co_return std::move(*opened);
}

}  // namespace kivo
