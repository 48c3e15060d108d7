#include "tavik/tls/verifier.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "builtin_roots.h"
#include "fatal.h"
#include "tavik_config.h"

namespace tavik {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509Stack = std::unique_ptr<STACK_OF(X509), StackFree>;

struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

base::Error cert_error(TlsCertError::Kind kind, std::string message) {
  return base::Error::of(TlsCertError{kind}, std::move(message));
}

base::Result<X509Ptr> parse_der(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != der.data() + der.size()) {
    return base::fail(cert_error(TlsCertError::Kind::BadEncoding, "invalid peer certificate: BadEncoding"));
  }
  return cert;
}

std::size_t add_extra(X509_STORE* store, std::span<const base::Bytes> extra_der) {
  std::size_t added = 0;
  for (const base::Bytes& der : extra_der) {
    auto cert = parse_der(der);
    if (!cert) continue;  // not a certificate: skipped
    if (X509_STORE_add_cert(store, cert->get()) == 1) ++added;
  }
  ERR_clear_error();
  return added;
}

}  // namespace

std::size_t builtin_root_count() { return kBuiltinRootsCount; }

RootStore::RootStore(X509_STORE* store, std::size_t size, bool embedded)
    : store_(store), size_(size), added_(embedded ? kBuiltinRootsCount : 0, false) {}

RootStore::~RootStore() { X509_STORE_free(store_); }

std::shared_ptr<const RootStore> RootStore::builtin(std::span<const base::Bytes> extra_der) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) detail::fatal("failed to build the root certificate store");
  // The embedded anchors are parsed when a chain names them (add_anchors_for).
  std::size_t count = kBuiltinRootsCount + add_extra(store, extra_der);
  if constexpr (config::kExtraRootsFromSslCertFile) {
    // Test builds only: the service double's certificate authority, made per run.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
      if (X509_STORE_load_file(store, file) != 1) ERR_clear_error();
    }
  }
  return std::shared_ptr<const RootStore>(new RootStore(store, count, true));
}

std::shared_ptr<const RootStore> RootStore::system_default() {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr || X509_STORE_set_default_paths(store) != 1) {
    detail::fatal("failed to build the root certificate store");
  }
  return std::shared_ptr<const RootStore>(new RootStore(store, 0, false));
}

void RootStore::add_anchors_for(X509* leaf, STACK_OF(X509) * chain) const {
  if (added_.empty()) return;
  // Chain building looks anchors up by the subject of a certificate (is it
  // trusted itself?) and by its issuer; an anchor that is not self-signed is
  // followed to its own issuer.
  std::vector<const X509_NAME*> names = {X509_get_subject_name(leaf), X509_get_issuer_name(leaf)};
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    names.push_back(X509_get_subject_name(cert));
    names.push_back(X509_get_issuer_name(cert));
  }
  const BuiltinRoot* begin = kBuiltinRoots;
  const BuiltinRoot* end = kBuiltinRoots + kBuiltinRootsCount;
  std::vector<X509Ptr> parsed;  // holds the names added above while they are looked at
  std::lock_guard lock(mutex_);
  for (std::size_t n = 0; n < names.size(); ++n) {
    int ok = 0;
    unsigned long hash = X509_NAME_hash_ex(names[n], nullptr, nullptr, &ok);
    if (ok != 1) continue;
    auto wanted = static_cast<std::uint32_t>(hash);
    const BuiltinRoot* root = std::lower_bound(
        begin, end, wanted, [](const BuiltinRoot& r, std::uint32_t h) { return r.subject_hash < h; });
    for (; root != end && root->subject_hash == wanted; ++root) {
      std::size_t index = static_cast<std::size_t>(root - begin);
      if (added_[index]) continue;
      const unsigned char* p = kBuiltinRootsDer + root->offset;
      X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(root->size)));
      if (!cert || X509_NAME_cmp(X509_get_subject_name(cert.get()), names[n]) != 0) continue;  // a hash collision
      if (X509_STORE_add_cert(store_, cert.get()) != 1) continue;
      added_[index] = true;
      if (X509_check_issued(cert.get(), cert.get()) != X509_V_OK) names.push_back(X509_get_issuer_name(cert.get()));
      parsed.push_back(std::move(cert));
    }
  }
  ERR_clear_error();
}

CustomServerVerifier::CustomServerVerifier(std::shared_ptr<const RootStore> roots) : roots_(std::move(roots)) {
  std::call_once(once_, [] {});
  loaded_.store(true, std::memory_order_release);
}

CustomServerVerifier::CustomServerVerifier(LoadRoots load) : load_(std::move(load)) {}

const RootStore& CustomServerVerifier::roots() const {
  std::call_once(once_, [this] {
    roots_ = load_();
    load_ = nullptr;
    loaded_.store(true, std::memory_order_release);
  });
  return *roots_;
}

bool CustomServerVerifier::roots_loaded() const { return loaded_.load(std::memory_order_acquire); }

base::Result<void> CustomServerVerifier::verify(std::span<const std::uint8_t> leaf_der,
                                                std::span<const base::Bytes> intermediates_der,
                                                const std::string& server_name, std::time_t now) const {
  X509Ptr leaf = KIVO_TRY(parse_der(leaf_der));
  X509Stack chain(sk_X509_new_null());
  for (const base::Bytes& der : intermediates_der) {
    X509Ptr cert = KIVO_TRY(parse_der(der));
    sk_X509_push(chain.get(), cert.release());
  }
  roots().add_anchors_for(leaf.get(), chain.get());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots().store(), leaf.get(), chain.get()) != 1) {
    return base::fail(cert_error(TlsCertError::Kind::InvalidCertificate, "invalid peer certificate: Other"));
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set_time(param, now);
  in6_addr ip6{};
  in_addr ip4{};
  if (inet_pton(AF_INET, server_name.c_str(), &ip4) == 1 || inet_pton(AF_INET6, server_name.c_str(), &ip6) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size());
  }
  if (X509_verify_cert(ctx.get()) == 1) return {};
  int code = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  return base::fail(cert_error(TlsCertError::Kind::InvalidCertificate,
                               fmt::format("invalid peer certificate: {}", X509_verify_cert_error_string(code))));
}

base::Result<TlsPin> spki_sha256(std::span<const std::uint8_t> cert_der) {
  X509Ptr cert = KIVO_TRY(parse_der(cert_der));
  unsigned char* spki = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
  if (len <= 0) return base::fail(cert_error(TlsCertError::Kind::BadEncoding, "invalid peer certificate: BadEncoding"));
  TlsPin digest{};
  unsigned int digest_len = 0;
  int ok = EVP_Digest(spki, static_cast<std::size_t>(len), digest.data(), &digest_len, EVP_sha256(), nullptr);
  OPENSSL_free(spki);
  if (ok != 1) return base::fail("SHA-256 failed");
  return digest;
}

base::Result<PinCheck> check_pinned_key(const Env& env, bool normal_routing, std::span<const std::uint8_t> leaf_der) {
  std::optional<TlsPinSet> pins = env.pins_for(normal_routing);
  if (!pins) return PinCheck::NotPinned;
  TlsPin digest = KIVO_TRY(spki_sha256(leaf_der));
  return pins->contains(digest) ? PinCheck::Match : PinCheck::Mismatch;
}

std::string OstrelApiVerifier::debug() const {
  return fmt::format(
      "OstrelApiVerifier {{ environment: {}, additional_verifier: WithRoots(RootStore {{ roots: {} }}) }}",
      environment.debug(), additional_verifier->roots().size());
}

std::shared_ptr<const CustomServerVerifier> new_proxy_root_store(std::span<const base::Bytes> extra_roots) {
  std::vector<base::Bytes> extra(extra_roots.begin(), extra_roots.end());
  return std::make_shared<const CustomServerVerifier>(
      CustomServerVerifier::LoadRoots([extra = std::move(extra)] { return RootStore::builtin(extra); }));
}

std::shared_ptr<const OstrelApiVerifier> new_api_verifier(Env env, std::shared_ptr<const CustomServerVerifier> roots) {
  return std::make_shared<const OstrelApiVerifier>(OstrelApiVerifier{std::move(env), std::move(roots)});
}

TlsTarget TlsTarget::ostrel_host(std::shared_ptr<const OstrelApiVerifier> verifier, bool normal_routing) {
  TlsTarget t;
  t.api_ = std::move(verifier);
  t.normal_routing_ = normal_routing;
  return t;
}

TlsTarget TlsTarget::other_host(std::shared_ptr<const CustomServerVerifier> verifier) {
  TlsTarget t;
  t.other_ = std::move(verifier);
  return t;
}

base::Result<void> TlsTarget::verify_server_cert(std::span<const std::uint8_t> leaf_der,
                                                 std::span<const base::Bytes> intermediates_der,
                                                 const std::string& server_name, std::time_t now) const {
  KIVO_TRY(parse_der(leaf_der));
  for (const base::Bytes& der : intermediates_der) KIVO_TRY(parse_der(der));
  if (!api_) return other_->verify(leaf_der, intermediates_der, server_name, now);

  PinCheck pin = KIVO_TRY(check_pinned_key(api_->environment, normal_routing_, leaf_der));
  switch (pin) {
    case PinCheck::Match:
      return {};
    case PinCheck::Mismatch:
      return base::fail(cert_error(TlsCertError::Kind::ApplicationVerificationFailure,
                                   "invalid peer certificate: ApplicationVerificationFailure"));
    case PinCheck::NotPinned:
      break;
  }
  return api_->additional_verifier->verify(leaf_der, intermediates_der, server_name, now);
}

namespace {

// What a connection carries for the callback.
struct ConnectionState {
  TlsTarget target;
  std::string server_name;
  TlsClock clock;
  std::optional<base::Error> failure;
};

void free_state(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<ConnectionState*>(ptr); }

int state_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_state);
  return index;
}

base::Bytes to_der(X509* cert) {
  unsigned char* out = nullptr;
  int len = i2d_X509(cert, &out);
  if (len <= 0) return {};
  base::Bytes der(out, out + len);
  OPENSSL_free(out);
  return der;
}

int verify_callback(X509_STORE_CTX* store_ctx, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* state = ssl != nullptr ? static_cast<ConnectionState*>(SSL_get_ex_data(ssl, state_index())) : nullptr;
  if (state == nullptr) {
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  std::vector<base::Bytes> intermediates;
  // The peer's chain as sent: the leaf first, then the intermediates.
  if (STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(store_ctx)) {
    for (int i = 0; i < sk_X509_num(untrusted); ++i) {
      X509* cert = sk_X509_value(untrusted, i);
      if (X509_cmp(cert, leaf) == 0 && i == 0) continue;
      intermediates.push_back(to_der(cert));
    }
  }
  std::time_t now = state->clock ? state->clock() : std::time(nullptr);
  auto result = state->target.verify_server_cert(to_der(leaf), intermediates, state->server_name, now);
  if (result) return 1;
  state->failure = std::move(result.error());
  X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

void install_verify_callback(SSL_CTX* ctx) {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_callback, nullptr);
}

void attach_tls_target(SSL* ssl, TlsTarget target, std::string server_name, TlsClock clock) {
  auto* state = new ConnectionState{std::move(target), std::move(server_name), std::move(clock), std::nullopt};
  if (auto* old = static_cast<ConnectionState*>(SSL_get_ex_data(ssl, state_index()))) delete old;
  SSL_set_ex_data(ssl, state_index(), state);
}

std::optional<base::Error> tls_verify_failure(const SSL* ssl) {
  auto* state = static_cast<ConnectionState*>(SSL_get_ex_data(ssl, state_index()));
  if (state == nullptr) return std::nullopt;
  return state->failure;
}

}  // namespace tavik
