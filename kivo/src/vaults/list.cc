/*
 * Lists vaults by opening the content of each vault share, with a bounded number of openings in
 * flight. list_vaults answers from the cache when it can and otherwise tolerates shares that do
 * not open, while list_every_vault skips the cache lookup and fails if one share does not open.
 * Both go through open_vault_shares, which starts one open_one task per vault share and gathers
 * their results by position. find_vault_by_name searches the tolerant list.
 */
#include "kivo/vaults/list.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>

#include "base/error_text.h"
#include "base/join.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/text.h"
#include "kivo/cache.h"
#include "kivo/client_access.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/shares/list.h"

namespace kivo {

namespace {

constexpr const char* kLog = "kivo::vault::list";

// State shared by the tasks of one listing; each task holds a shared_ptr to it. The vectors must
// keep their size while tasks run, because open_one indexes into them and holds a reference into
// shares.
struct OpeningRun {
  std::shared_ptr<const KivoClient> client;
  std::vector<Share> shares;                        // the vault shares, in share-list order
  std::vector<std::optional<OpenedVault>> results;  // by the same position
  // Only when every vault must open: why a share did not, by position.
  bool every_vault = false;
  std::vector<std::optional<base::Error>> failures;
  base::AsyncSemaphore in_flight{kOpenVaultsInFlight};
};

// Opens the share at `index` once one of the `kOpenVaultsInFlight` permits
// is free; each opening writes only its own slot.
boost::asio::awaitable<void> open_one(std::shared_ptr<OpeningRun> run, std::size_t index) {
  // The permit is held until this coroutine returns, so it covers fetching the key as well as
  // decrypting.
  auto permit = co_await run->in_flight.acquire();
  const Share& share = run->shares[index];
  auto task = open_vault(*run->client, share);
  auto content = co_await std::move(task);
  if (!content) {
    if (run->every_vault) {
      run->failures[index] = std::move(content.error()).context("Error opening share " + share.share_id);
    } else {
      LOG_ERROR(kLog, "Error opening share {}: {}", share.share_id, base::format_with_causes(content.error()));
    }
    co_return;
  }
  run->results[index] = OpenedVault{share.vault_id, share.share_id, std::move(*content)};
}

}  // namespace

boost::asio::awaitable<base::Result<VaultContent>> open_vault(const KivoClient& client, const Share& share) {
  if (!share.content) co_return base::fail("Share " + share.share_id + " is of type vault and should have content");
  // The key is chosen by the rotation recorded with the content, which need not be the newest one.
  auto key =
      co_await open_share_key_for_rotation(client, share.share_id, share.content->content_key_rotation);
  if (!key) co_return base::fail(std::move(key.error()).context("Error getting opened share key"));
  auto plain = decrypt_symmetric(share.content->content, key->key.span(), EncryptionTagKind::VaultContent);
  // Wiped before the result is checked, so the key is cleared whether or not decryption worked.
  zeroize_key_buffer(*key);
  if (!plain) co_return base::fail("Error decrypting VaultContent: " + plain.error().message());
  auto content = decode_vault_content(plain->span());
  if (!content) co_return base::fail("Error parsing vault content " + base::detailed_error_text(content.error()));
  co_return std::move(*content);
}

namespace {

boost::asio::awaitable<base::Result<std::vector<OpenedVault>>> open_vault_shares(const KivoClient& client,
                                                                                bool every_vault) {
  Cache cache = *client_cache(client);
  auto shares = co_await list_shares(client);
  if (!shares) co_return base::fail(std::move(shares.error()).context("Error listing shares"));
  auto run = std::make_shared<OpeningRun>();
  // The tasks work on this copy, which lives as long as the run they share.
  run->client = copy_client(client);
  run->every_vault = every_vault;
  for (Share& s : *shares) {
    if (s.target.type == api::TargetType::Vault) run->shares.push_back(std::move(s));
  }
  // Returns ahead of the cache insert, so an empty result is not stored and the next call lists
  // the shares again.
  if (run->shares.empty()) co_return std::vector<OpenedVault>{};
  // Both vectors need their full size before a task starts, since open_one assigns by index and
  // does not append.
  run->results.resize(run->shares.size());
  run->failures.resize(run->shares.size());

  std::vector<boost::asio::awaitable<void>> tasks;
  tasks.reserve(run->shares.size());
  // Creating an awaitable does not run it; the openings begin when join_all awaits them.
  for (std::size_t i = 0; i < run->shares.size(); ++i) tasks.push_back(open_one(run, i));
  co_await base::join_all(std::move(tasks));
  // The first share in the list's order that did not open.
  for (auto& failure : run->failures) {
    // In tolerant mode no failure is recorded, so the loop finds nothing. With shares A, B, C
    // where B does not open, the strict mode returns B's error here and the tolerant mode goes on
    // to return A and C.
    if (failure) co_return std::unexpected(std::move(*failure));
  }

  std::vector<OpenedVault> vaults;
  for (auto& slot : run->results) {
    if (slot) vaults.push_back(std::move(*slot));
  }
  // list_vaults reads this entry first; a strict run refreshes it too.
  co_await cache.insert<VaultListEntry>(vaults);
  co_return vaults;
}

}  // namespace

boost::asio::awaitable<base::Result<std::vector<OpenedVault>>> list_vaults(const KivoClient& client) {
  Cache cache = *client_cache(client);
  if (auto cached = co_await cache.get<VaultListEntry>()) co_return std::move(*cached);
  co_return co_await open_vault_shares(client, false);
}

boost::asio::awaitable<base::Result<std::vector<OpenedVault>>> list_every_vault(const KivoClient& client) {
  co_return co_await open_vault_shares(client, true);
}

boost::asio::awaitable<base::Result<OpenedVault>> find_vault_by_name(const KivoClient& client, std::string name) {
  auto vaults = co_await list_vaults(client);
  if (!vaults) co_return base::fail(std::move(vaults.error()).context("Error listing vaults"));
  for (OpenedVault& v : *vaults) {
    // The match is exact and case-sensitive. If several vaults share the name, the first in list
    // order wins.
    if (v.content.name == name) co_return std::move(v);
  }
  co_return base::fail("Could not find vault " + name);
}

base::Result<std::string> ensure_vault_name(std::string name) {
  // Trimming serves the test alone: "  " is refused, but " Work " comes back with its spaces.
  if (!base::trim_white_space(name).empty()) return name;
  return base::fail("Empty vault name");
}

}  // namespace kivo
