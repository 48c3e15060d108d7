// The core client object: what every operation of the core library receives.
//
// `send_api_request` is the one road to the service once a session exists.
// It hands the request to the API client's sender, which looks the session
// up afresh for every request (another process may have refreshed or ended
// it) and sends through the session layer; on top of that it turns the
// service's "non-existent session" into a local logout: the local data is
// cleared and the call fails with `SessionInvalidatedError`. Every answer,
// whatever its status, goes back to the caller unchanged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"
#include "base/secret.h"
#include "kivo/client_access.h"
#include "kivo/client_fwd.h"
#include "kivo/session/account_type.h"
#include "tavik/common/sdk.h"

namespace tavik {
struct HttpReq;
struct HttpRes;
struct SessionClient;
class Session;
}  // namespace tavik

namespace kivo {

class Cache;
class LocalKeyProvider;

// Error tag of a request that found no stored session; nothing was sent.
struct NoActiveSession {};

// Sends one request under the current session with an origin SDK. The
// answer comes back whatever its status. Failures: "No active session"
// (tagged `NoActiveSession`) when none is stored, else the session layer's
// send error as it came. The API client implements it over its sessions;
// tests script it.
class ApiSender {
 public:
  virtual ~ApiSender() = default;
  virtual boost::asio::awaitable<base::Result<tavik::HttpRes>> send(tavik::HttpReq req,
                                                                    const tavik::SdkVersion& sdk) const = 0;
};

// The API client as the core library uses it: the session layer's handle
// (its store and sender) and the request sender over it; copies share both.
struct ApiClient {
  ApiClient() = default;
  // Requests look the session of `sessions` up afresh and send through it.
  explicit ApiClient(std::shared_ptr<const tavik::SessionClient> sessions);
  // Requests go to `sender` (a scripted one in tests).
  explicit ApiClient(std::shared_ptr<const ApiSender> sender,
                     std::shared_ptr<const tavik::SessionClient> sessions = nullptr);

  std::shared_ptr<const tavik::SessionClient> sessions;
  std::shared_ptr<const ApiSender> sender;
};

// The session of the single key, or "No active session" (tagged
// `NoActiveSession`).
boost::asio::awaitable<base::Result<tavik::Session>> current_session(std::shared_ptr<const tavik::SessionClient> sessions);

// An empty cache of its own.
std::shared_ptr<Cache> new_cache();

struct KivoClient {
  ApiClient api_client;
  tavik::SdkVersion sdk;
  // Copies of the client share the one cache.
  std::shared_ptr<Cache> cache = new_cache();
  std::shared_ptr<ClientFeatures> features;
  AccountType account_type = AccountType::User;
  std::uint8_t cache_mask = 0;
  // How token and agent sessions get their token's key whenever a share key
  // is to be opened: set once, by whoever builds the client, and read by
  // every opening, so no road can go without it.
  TokenKeyLoader token_key;

  boost::asio::awaitable<base::Result<std::shared_ptr<LocalKeyProvider>>> get_features_component() const;
};

// A new client with an empty cache of its own and a random mask; reads and sends nothing.
std::shared_ptr<KivoClient> new_kivo_client(ApiClient api_client, std::shared_ptr<ClientFeatures> features,
                                            AccountType account_type, tavik::SdkVersion sdk,
                                            TokenKeyLoader token_key);

// A send failure that says the service no longer knows the session: kind
// Send or Auth, and a cause (or the cause's own cause) reading exactly
// "non-existent session".
bool is_non_existent_session_error(const base::Error& error);

}  // namespace kivo
