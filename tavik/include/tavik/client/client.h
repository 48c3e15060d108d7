// The API client handle and its builder.
//
// A `Client` is cheap to copy: copies share the transport (connections,
// pools, verifier, resolver settings), the session store, the cookie sender
// and the driver's task queue; only the application version, the user agent
// and the retry policy are copied by value.
//
// The HTTP connections the client opens run their background work (reading
// and writing frames, answering pings) as tasks handed to the client's
// driver. The embedding program spawns `client_driver` once, detached, right
// after building the client; it ends when every copy of the client is gone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "tavik/app_version.h"
#include "tavik/client/headers.h"
#include "tavik/client/request.h"
#include "tavik/common/policy.h"
#include "tavik/common/sdk.h"
#include "tavik/doh.h"
#include "tavik/env/env.h"
#include "tavik/proxy.h"
#include "tavik/transport/http/incoming.h"

namespace tavik {

// The embedding program's store of session state; defined by the session
// layer. The client only carries it for its sessions.
class SessionStore;

// The cookie jar as the send loop uses it (implemented by the session layer).
class CookieSender {
 public:
  virtual ~CookieSender() = default;
  // The request with the jar's cookies for `cookie_url` merged in.
  virtual HttpReq inject_jar_cookies(const Url& cookie_url, HttpReq req) = 0;
  // Stores the answer's acceptable cookies; problems are logged, not reported.
  virtual boost::asio::awaitable<void> store_response_cookies(const Url& cookie_url, const HttpRes& res) = 0;
};

// Emitted by the send loop before it retries after a 429 or 5xx answer:
// true for a server error, false for 429.
struct Probe {
  bool value = false;
};
// Delivers a probe; an error means the receiver refused it.
using ProbeChannel = std::function<base::Result<void>(Probe)>;

// Fills the span with cryptographically secure random bytes.
using SecureRandom = std::function<base::Result<void>(std::span<std::uint8_t>)>;
// The operating system's secure random source.
SecureRandom os_secure_random();

// The client's shared parts (transport, pools, driver queue); private to the library.
struct ClientShared;

class Client {
 public:
  const AppVersion& app_version() const { return app_version_; }
  const std::string& user_agent() const { return user_agent_; }
  const RetryPolicy& retry_policy() const { return retry_policy_; }
  const Env& env() const;
  // The servers to try, in order (computed from the environment once).
  const std::vector<Server>& servers() const;
  const ClientHeaderSettings& header_settings() const;
  const std::shared_ptr<SessionStore>& session_store() const;
  const std::shared_ptr<CookieSender>& cookie_sender() const;
  // The SDKs declared through the builder.
  const SdkSet& registered_sdks() const;
  // The executor the client's operations and timers run on.
  boost::asio::any_io_executor executor() const;

  ClientShared& shared() const { return *shared_; }

 private:
  friend base::Result<Client> build_client(class BaseBuilder builder);
  friend Client clone_client(const Client& client);
  Client() = default;

  AppVersion app_version_;
  std::string user_agent_;
  RetryPolicy retry_policy_;
  std::shared_ptr<ClientShared> shared_;
};

class BaseBuilder {
 public:
  // `executor`: where the client's operations, timers and connection tasks run.
  BaseBuilder(Env env, AppVersion app_version, std::string user_agent, boost::asio::any_io_executor executor);

  // Declares one SDK entry (each at most once).
  BaseBuilder& register_sdk(SdkVersion entry);
  // Appends one extra header pair sent with every request.
  BaseBuilder& header(std::string name, std::string value);
  BaseBuilder& doh(DohSettings settings);
  BaseBuilder& proxies(std::vector<ProxySetting> entries);
  // Extra trusted root certificates (DER); one that does not parse is skipped.
  BaseBuilder& extra_roots(std::vector<base::Bytes> roots);
  BaseBuilder& retry_policy(RetryPolicy policy);
  BaseBuilder& secure_random(SecureRandom random);
  BaseBuilder& session_store(std::shared_ptr<SessionStore> store);
  BaseBuilder& cookie_sender(std::shared_ptr<CookieSender> cookies);
  BaseBuilder& probe_channel(ProbeChannel probes);

 private:
  friend base::Result<Client> build_client(BaseBuilder builder);
  Env env_;
  AppVersion app_version_;
  std::string user_agent_;
  boost::asio::any_io_executor executor_;
  SdkSet sdks_;
  std::vector<Header> extra_headers_;
  DohSettings doh_ = default_doh_resolvers();
  std::vector<ProxySetting> proxies_;
  std::vector<base::Bytes> extra_roots_;
  RetryPolicy retry_policy_ = RetryPolicy::client_default();
  SecureRandom random_;
  std::shared_ptr<SessionStore> session_store_;
  std::shared_ptr<CookieSender> cookies_;
  ProbeChannel probes_;
};

// Assembles the client: the server list of the environment, the transport
// (verifiers, resolver and proxy settings, pools), the driver's queue and the
// SDK header. Fails with kind `Other`: with the retry policy's own refusal
// (`RetryPolicy::validate`), with "missing crypto safe prng" without a random
// source, or with `SdkVersionHeaderTooLarge` as the source.
base::Result<Client> build_client(BaseBuilder builder);

// A new handle that shares every shared part.
Client clone_client(const Client& client);

// The driver: starts each connection task handed to the client's queue on
// the client's executor; ends when the queue is closed (the last copy of the
// client is gone). Holds no reference to the client itself.
boost::asio::awaitable<void> client_driver(const Client& client);

}  // namespace tavik
