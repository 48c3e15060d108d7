// What the operations use of the core client, for sources that know it by
// name only (`client_fwd.h`): its request road, its session, its local
// services, its cache and what it says of the account. A source that uses
// only these needs no rebuild when the client's definition changes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "base/result.h"
#include "base/secret.h"
#include "kivo/client_fwd.h"
#include "kivo/session/account_type.h"

namespace tavik {
struct HttpReq;
struct HttpRes;
class Session;
}  // namespace tavik

namespace kivo {

class Cache;

// One request under the current session: the one road to the service
// (client.h says what it adds to the API client's sender).
boost::asio::awaitable<base::Result<tavik::HttpRes>> send_api_request(const KivoClient& client, tavik::HttpReq req);

// The stored session, or "No active session".
boost::asio::awaitable<base::Result<tavik::Session>> current_session(const KivoClient& client);

// A copy of the client of its own (copies share the cache and the services),
// for work that may outlast the reference it was given.
std::shared_ptr<const KivoClient> copy_client(const KivoClient& client);

// The program's local services (null in clients built without them).
const std::shared_ptr<ClientFeatures>& client_features(const KivoClient& client);

// The cache that every copy of the client shares.
const std::shared_ptr<Cache>& client_cache(const KivoClient& client);

// The mask the client's item listings are kept under.
std::uint8_t client_cache_mask(const KivoClient& client);

AccountType client_account_type(const KivoClient& client);

// A token or agent session: it has no user keys.
bool client_restricted(const KivoClient& client);

// The token's key, through the loader the client was made with: the one
// road to it, for token and agent sessions. Fails with "No personal access
// token key is available in this session" when the client has no loader,
// else with the loader's error.
boost::asio::awaitable<base::Result<base::SecretBytes>> client_token_key(const KivoClient& client);

}  // namespace kivo
