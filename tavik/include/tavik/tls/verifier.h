// Server-certificate verification for every TLS connection of the client.
//
// For the API hosts of an environment that carries pins, the check is
// public-key pinning: the SHA-256 digest of the leaf's SubjectPublicKeyInfo
// must be in the pin set of the connection's routing (normal or
// alternative); a pinned key is accepted without any chain, name or date
// check, any other key is rejected. Without pins, and for hosts that are not
// API hosts (proxies, DNS-over-HTTPS servers), the leaf must chain to a
// trusted root, be valid at the current time and carry the server's name.
//
// The checks run inside OpenSSL's handshake through a certificate-verify
// callback installed on the client context; each connection carries its
// `TlsTarget`.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "tavik/env/env.h"

// OpenSSL's certificate stack, STACK_OF(X509), declared at global scope.
struct stack_st_X509;

namespace tavik {

// Why a certificate was refused.
struct TlsCertError {
  enum class Kind : std::uint8_t {
    BadEncoding,                     // a certificate of the chain is not valid DER
    ApplicationVerificationFailure,  // the leaf's key is not pinned
    InvalidCertificate,              // the chain validation failed (reason in the message)
  } kind;
};

// A set of trust anchors.
class RootStore {
 public:
  // The public root authorities embedded when this library was built, plus
  // each of `extra_der` that parses as a certificate (the others are
  // skipped). Not affected by SSL_CERT_FILE.
  static std::shared_ptr<const RootStore> builtin(std::span<const base::Bytes> extra_der = {});
  // OpenSSL's default locations (SSL_CERT_FILE and SSL_CERT_DIR apply), for
  // the general-purpose clients.
  static std::shared_ptr<const RootStore> system_default();

  ~RootStore();
  RootStore(const RootStore&) = delete;
  RootStore& operator=(const RootStore&) = delete;

  // Trust anchors it holds: the embedded ones and the extras (the default
  // store loads lazily: 0).
  std::size_t size() const { return size_; }
  // The OpenSSL store, after add_anchors_for has added the embedded anchors
  // a chain can need.
  X509_STORE* store() const { return store_; }
  // Parses the embedded anchors whose subject is the subject or the issuer of
  // `leaf` or of one of `chain` (or the issuer of such an anchor) into the
  // store, each once; the others stay unparsed.
  void add_anchors_for(X509* leaf, stack_st_X509* chain) const;

 private:
  RootStore(X509_STORE* store, std::size_t size, bool embedded);
  X509_STORE* store_;
  std::size_t size_;
  mutable std::mutex mutex_;
  // Per embedded anchor: parsed into the store (empty for the default store).
  mutable std::vector<bool> added_;
};

// The number of authorities embedded at build time.
std::size_t builtin_root_count();

// Standard verification over a root store: chain to a trust anchor, leaf
// valid for the server name (a DNS name or an IP address), every
// certificate inside its validity period at `now`; no revocation lists.
class CustomServerVerifier {
 public:
  using LoadRoots = std::function<std::shared_ptr<const RootStore>()>;

  explicit CustomServerVerifier(std::shared_ptr<const RootStore> roots);
  // The store is made by `load` when a certificate is first checked (or
  // `roots()` first asked), once, by whichever thread comes first; the
  // others wait for it.
  explicit CustomServerVerifier(LoadRoots load);

  base::Result<void> verify(std::span<const std::uint8_t> leaf_der, std::span<const base::Bytes> intermediates_der,
                            const std::string& server_name, std::time_t now) const;
  const RootStore& roots() const;
  // Whether the store has been made yet.
  bool roots_loaded() const;

 private:
  mutable std::once_flag once_;
  mutable LoadRoots load_;
  mutable std::shared_ptr<const RootStore> roots_;
  mutable std::atomic<bool> loaded_{false};
};

// The SHA-256 digest of a certificate's SubjectPublicKeyInfo (DER).
base::Result<TlsPin> spki_sha256(std::span<const std::uint8_t> cert_der);

enum class PinCheck : std::uint8_t { NotPinned, Match, Mismatch };
// Not pinned when the environment has no pin set for the routing; else match
// when the leaf's key digest is in the set, mismatch when it is not (or the
// set is empty).
base::Result<PinCheck> check_pinned_key(const Env& env, bool normal_routing, std::span<const std::uint8_t> leaf_der);

// The client's verifier, built once per client and shared.
struct OstrelApiVerifier {
  Env environment;
  std::shared_ptr<const CustomServerVerifier> additional_verifier;

  // OstrelApiVerifier { environment: Prod, additional_verifier: WithRoots(..) }
  std::string debug() const;
};

// The chain check for hosts other than the API hosts (proxies, DNS-over-HTTPS
// servers): the built-in roots plus each of `extra_roots` that parses. The
// roots are parsed when a connection first needs them, so a run that opens
// no connection, or only pinned ones, never parses them.
std::shared_ptr<const CustomServerVerifier> new_proxy_root_store(std::span<const base::Bytes> extra_roots = {});
// The API hosts' verifier: the environment's pins, and `roots` for the hosts
// it does not pin. A client hands it the same roots as its other hosts, so
// they are parsed at most once.
std::shared_ptr<const OstrelApiVerifier> new_api_verifier(
    Env env, std::shared_ptr<const CustomServerVerifier> roots = new_proxy_root_store());

// What one connection's certificate is checked against.
class TlsTarget {
 public:
  // An API host: pins of the routing, else chain validation.
  static TlsTarget ostrel_host(std::shared_ptr<const OstrelApiVerifier> verifier, bool normal_routing);
  // Any other host: chain validation against `verifier`'s roots.
  static TlsTarget other_host(std::shared_ptr<const CustomServerVerifier> verifier);

  // Parses the leaf and every intermediate (the first that fails is the
  // error), then pins or chain validation as above.
  base::Result<void> verify_server_cert(std::span<const std::uint8_t> leaf_der,
                                        std::span<const base::Bytes> intermediates_der, const std::string& server_name,
                                        std::time_t now) const;

  bool normal_routing() const { return normal_routing_; }

 private:
  TlsTarget() = default;
  std::shared_ptr<const OstrelApiVerifier> api_;
  std::shared_ptr<const CustomServerVerifier> other_;
  bool normal_routing_ = true;
};

// Installs the verify callback on a client context (once per context). A
// connection of that context without an attached target is refused.
void install_verify_callback(SSL_CTX* ctx);

using TlsClock = std::function<std::time_t()>;

// Attaches the target and the server name to a connection before its
// handshake; `clock` (default: the system time) gives "now" for the dates.
void attach_tls_target(SSL* ssl, TlsTarget target, std::string server_name, TlsClock clock = {});

// Why the verify callback refused the connection's certificate, if it did.
std::optional<base::Error> tls_verify_failure(const SSL* ssl);

}  // namespace tavik
