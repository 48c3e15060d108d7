#include "tavik/client/client.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>

#include "base/log.h"
#include "client_shared.h"
#include "tavik/error.h"
#include "tavik/tls/verifier.h"

namespace tavik {

SecureRandom os_secure_random() {
  // The kernel's generator: a client built by a command that never opens a
  // connection does not set up the TLS library's generator for its seed.
  return [](std::span<std::uint8_t> out) -> base::Result<void> {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::fail("secure random source failed");
      done += static_cast<std::size_t>(n);
    }
    return {};
  };
}

const Env& Client::env() const { return shared_->env; }
const std::vector<Server>& Client::servers() const { return shared_->servers; }
const ClientHeaderSettings& Client::header_settings() const { return shared_->headers; }
const std::shared_ptr<SessionStore>& Client::session_store() const { return shared_->session_store; }
const SdkSet& Client::registered_sdks() const { return shared_->sdks; }
const std::shared_ptr<CookieSender>& Client::cookie_sender() const { return shared_->cookies; }
boost::asio::any_io_executor Client::executor() const { return shared_->executor; }

BaseBuilder::BaseBuilder(Env env, AppVersion app_version, std::string user_agent,
                         boost::asio::any_io_executor executor)
    : env_(std::move(env)),
      app_version_(std::move(app_version)),
      user_agent_(std::move(user_agent)),
      executor_(std::move(executor)) {}

BaseBuilder& BaseBuilder::register_sdk(SdkVersion entry) {
  sdks_.insert(std::move(entry));
  return *this;
}
BaseBuilder& BaseBuilder::header(std::string name, std::string value) {
  extra_headers_.push_back({std::move(name), std::move(value)});
  return *this;
}
BaseBuilder& BaseBuilder::doh(DohSettings settings) {
  doh_ = std::move(settings);
  return *this;
}
BaseBuilder& BaseBuilder::proxies(std::vector<ProxySetting> entries) {
  proxies_ = std::move(entries);
  return *this;
}
BaseBuilder& BaseBuilder::extra_roots(std::vector<base::Bytes> roots) {
  extra_roots_ = std::move(roots);
  return *this;
}
BaseBuilder& BaseBuilder::retry_policy(RetryPolicy policy) {
  retry_policy_ = policy;
  return *this;
}
BaseBuilder& BaseBuilder::secure_random(SecureRandom random) {
  random_ = std::move(random);
  return *this;
}
BaseBuilder& BaseBuilder::session_store(std::shared_ptr<SessionStore> store) {
  session_store_ = std::move(store);
  return *this;
}
BaseBuilder& BaseBuilder::cookie_sender(std::shared_ptr<CookieSender> cookies) {
  cookies_ = std::move(cookies);
  return *this;
}
BaseBuilder& BaseBuilder::probe_channel(ProbeChannel probes) {
  probes_ = std::move(probes);
  return *this;
}

base::Result<Client> build_client(BaseBuilder builder) {
  if (auto valid = builder.retry_policy_.validate(); !valid) {
    return base::fail(api_error(ErrorKind::Other, std::move(valid.error())));
  }
  std::vector<Server> servers = KIVO_TRY(builder.env_.servers(builder.app_version_));
  // The transport: verifiers over the embedded roots and the extra ones,
  // the connector's settings, and its generator seeded from the builder's.
  auto settings = std::make_shared<detail::TransportSettings>();
  settings->executor = builder.executor_;
  settings->proxies = std::move(builder.proxies_);
  settings->env = process_env();
  settings->doh = std::move(builder.doh_);
  settings->proxy_roots = new_proxy_root_store(builder.extra_roots_);
  settings->verifier = new_api_verifier(builder.env_, settings->proxy_roots);
  if (!builder.random_) return base::fail(api_error(ErrorKind::Other, "missing crypto safe prng"));
  std::array<std::uint8_t, 32> seed{};
  if (auto drawn = builder.random_(seed); !drawn) return base::fail(api_error(ErrorKind::Other, drawn.error()));
  auto queue = std::make_shared<detail::DriverQueue>(builder.executor_);
  settings->driver = std::make_shared<detail::DriverSender>(queue);
  ClientHeaderSettings headers = KIVO_TRY(build_client_header_settings(
      builder.app_version_, builder.sdks_, builder.user_agent_, std::move(builder.extra_headers_)));

  auto shared = std::make_shared<ClientShared>(builder.env_, ChaCha8Rng(seed));
  OPENSSL_cleanse(seed.data(), seed.size());
  shared->servers = std::move(servers);
  shared->headers = std::move(headers);
  shared->sdks = builder.sdks_;
  shared->transport = std::move(settings);
  shared->pool = std::make_shared<detail::SenderPool>(false);
  shared->pool_fail_if_busy = std::make_shared<detail::SenderPool>(true);
  shared->session_store = std::move(builder.session_store_);
  shared->cookies = std::move(builder.cookies_);
  shared->probes = std::move(builder.probes_);
  shared->executor = builder.executor_;
  shared->queue = std::move(queue);

  Client client;
  client.app_version_ = std::move(builder.app_version_);
  client.user_agent_ = std::move(builder.user_agent_);
  client.retry_policy_ = builder.retry_policy_;
  client.shared_ = std::move(shared);
  return client;
}

Client clone_client(const Client& client) {
  Client copy;
  copy.app_version_ = client.app_version_;
  copy.user_agent_ = client.user_agent_;
  copy.retry_policy_ = client.retry_policy_;
  copy.shared_ = client.shared_;
  return copy;
}

boost::asio::awaitable<void> client_driver(const Client& client) { return detail::run_driver(client.shared().queue); }

}  // namespace tavik
