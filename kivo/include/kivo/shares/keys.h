// The encrypted keys of a share, one per key rotation, as the service keeps
// them for the user (GET /kivo/v1/share/{id}/key, page by page).
//
// The keys of each share are fetched once per client object and kept in the
// `ShareKeyCache`, an entry of the client's in-memory cache; concurrent
// callers for one share wait on that share's own mutex, so one series of
// requests serves them all. No lock is held across a request except that
// mutex. Nothing is written to disk; opened (decrypted) keys are kept
// elsewhere. Log target: `kivo::share::keys` (trace level).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "kivo/api/share.h"
#include "kivo/client_fwd.h"
#include "kivo/host/key_records.h"

namespace kivo {

// Deep copies, key bytes included.
std::vector<ShareKey> clone_share_keys(const std::vector<ShareKey>& keys);
// Wipes every record, then empties the list.
void zeroize_share_keys(std::vector<ShareKey>& keys);

// The page request of the key fetch: 100 keys a page, from page 0.
struct Pagination {
  std::uint64_t page_size = 100;
  std::uint64_t page = 0;
};

// "Pagination { page_size: 100, page: 0 }"
std::string to_debug_string(const Pagination& pagination);

// Two shared parts; every copy sees the same maps.
class ShareKeyCache {
 public:
  using Fetch = std::function<boost::asio::awaitable<base::Result<std::vector<ShareKey>>>()>;

  ShareKeyCache();

  // The cached list of the share, else the list `fetch` made (stored first);
  // `fetch`'s error unchanged, with nothing stored.
  boost::asio::awaitable<base::Result<std::vector<ShareKey>>> get_or_fetch(std::string share_id, Fetch fetch) const;

  // The share's fetch mutex, made on first use and never removed.
  boost::asio::awaitable<std::shared_ptr<base::AsyncMutex>> share_lock(const std::string& share_id) const;

 private:
  struct Keys {
    base::AsyncRwLock lock;
    std::map<std::string, std::vector<ShareKey>> by_share;
  };
  struct Locks {
    base::AsyncMutex lock;
    std::map<std::string, std::shared_ptr<base::AsyncMutex>> by_share;
  };
  std::shared_ptr<Keys> keys_;
  std::shared_ptr<Locks> locks_;
};

// The cache entry of the share keys.
struct ShareKeyCacheEntry {
  using Value = ShareKeyCache;
};

// Every key of the share in the service's order, still encrypted (decoded
// from base64); the caller owns its copy. Errors: "ShareKeyCache has an
// unexpected type"; "Error requesting share keys" over the fetch's error;
// "Error decoding ShareKey key" over "Error decoding base64 data".
boost::asio::awaitable<base::Result<std::vector<ShareKey>>> get_share_keys(const KivoClient& client,
                                                                           std::string share_id);

// All pages of the share's keys, in the order received. A page with fewer
// keys than the page size is the last; the service's `Total` is not looked
// at. Errors: "Error getting page for share keys" over the sender's error;
// the common check of a refused answer; "Error parsing response body: error
// in response: {}". A failure drops the pages read so far.
boost::asio::awaitable<base::Result<std::vector<api::ShareKeyResponse>>> fetch_share_key_pages(
    const KivoClient& client, std::string share_id);

}  // namespace kivo
