// The user's shares: listed from the service (GET /kivo/v1/share), kept in
// the client's in-memory cache for the rest of the run, looked up by ID with
// at most one request, and dropped after any change to the user's shares.
//
// Callers always get copies; the cached list is never handed out or changed
// in place. Nothing here is written to disk.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "kivo/client_fwd.h"
#include "kivo/shares/share.h"

namespace kivo {

// The cache entry of the share list, in the service's order. The cached
// list is never changed, only replaced, so the entry shares it: a lookup of
// one share copies that share alone.
struct SharesEntry {
  using Value = std::shared_ptr<const std::vector<Share>>;
};

// Always asks the service, then replaces the cached list. Errors: the
// sender's, unchanged; the common check of a refused answer ("Invalid status
// code: 404 Not Found", "Could not perform operation. Reason: {}"); "Error
// parsing response body: error in response: {}"; the first share that does
// not decode, unchanged (nothing is cached then).
boost::asio::awaitable<base::Result<std::vector<Share>>> fetch_shares(const KivoClient& client);

// A copy of the cached list; nothing when none is cached. Sends nothing.
boost::asio::awaitable<std::optional<std::vector<Share>>> cached_shares(const KivoClient& client);

// The cached list, else `fetch_shares`.
boost::asio::awaitable<base::Result<std::vector<Share>>> list_shares(const KivoClient& client);

// The first share whose ID equals `share_id` byte for byte: from the cached
// list, else after one fetch. Errors: "Share with id {} not found"; with a
// cached list that lacks the ID, a failed refetch under "Error fetching
// shares"; without a cached list, "Error fetching shares: {}" holding the
// failure's own message only.
boost::asio::awaitable<base::Result<Share>> get_share(const KivoClient& client, std::string share_id);

// Drops the cached share list, then the cached vault list.
boost::asio::awaitable<void> invalidate_share_cache(const KivoClient& client);

}  // namespace kivo
