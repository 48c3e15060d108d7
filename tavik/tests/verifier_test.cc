/*
 * Checks how a client accepts or refuses a server's certificate: by the digest of its public key
 * where the environment has pins for the routing in use, otherwise by a chain to a root store. The
 * openssl command makes the keys and certificates once per process; a server thread presents them
 * over a socket pair, or a test passes their DER bytes straight to the verifier. Further tests
 * watch when a root store loads and which embedded anchors it parses. Some of them change
 * SSL_CERT_FILE for the whole process, so tests in one process must not run in parallel.
 */
#include "tavik/tls/verifier.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "base/test_temp.h"
#include "builtin_roots.h"
#include "tavik_config.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;

// Goes through the shell, so pipes, quotes and redirections in the command work. It returns
// standard output only.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  // Read by count and not by line, because der() fetches binary output that may hold zero bytes.
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command, so files it writes are complete when this returns. For a
  // pipeline the status is that of its last command.
  EXPECT_EQ(pclose(p), 0) << command;
  return out;
}

// Cuts line ends from the back only; the empty check must come first, since back() on an empty
// string is undefined.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Certificates made for this run with the openssl command, and their pins as
// the openssl command computes them.
class Pki {
 public:
  // The order matters: the authority must exist before it can sign the leaf. The result is a leaf
  // chained to the authority and two self-signed certificates that chain to nothing else.
  Pki() {
    dir_ = base::make_test_temp_dir("tavik-pki-");
    const std::string d = dir_.string();
    // With -nodes the key files are not encrypted, so the server can load them without a
    // passphrase.
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    run("openssl req -x509 " + key + " -keyout " + d + "/ca.key -out " + d +
        "/ca.pem -subj '/CN=Tavik Test CA' -days 2 -addext basicConstraints=critical,CA:TRUE 2>/dev/null");
    run("openssl req " + key + " -keyout " + d + "/leaf.key -out " + d + "/leaf.csr -subj '/CN=api.test' 2>/dev/null");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the signing command reads it. The names go here because that command does not by
    // default copy extensions from the request.
    std::ofstream(d + "/leaf.ext") << "subjectAltName=DNS:api.test,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                      "extendedKeyUsage=serverAuth\n";
    run("openssl x509 -req -in " + d + "/leaf.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
        d + "/leaf.pem -days 2 -extfile " + d + "/leaf.ext 2>/dev/null");
    // Each carries its own name as subjectAltName, so a refusal of "other" under the name
    // other.test comes from trust and not from the name.
    for (const char* name : {"pinned", "other"}) {
      run("openssl req -x509 " + key + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name +
          ".pem -subj '/CN=" + name + ".test' -days 2 -addext subjectAltName=DNS:" + name + ".test 2>/dev/null");
    }
  }
  ~Pki() { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // The pin covers the public key structure, not the certificate, so a new certificate with the
  // same key keeps its pin.
  std::string pin(const std::string& cert) const {
    return trim(run("openssl x509 -in " + path(cert + ".pem") +
                    " -pubkey -noout | openssl pkey -pubin -outform der"
                    " | openssl dgst -sha256 -binary | openssl base64 -A"));
  }

  base::Bytes der(const std::string& cert) const {
    std::string out = run("openssl x509 -in " + path(cert + ".pem") + " -outform der");
    return base::Bytes(out.begin(), out.end());
  }

 private:
  fs::path dir_;
};

// Made on the first call and shared by the tests that follow; the directory is removed when the
// process exits normally.
const Pki& pki() {
  // A peer that hangs up must not end the test process.
  static const bool ignore_sigpipe = (signal(SIGPIPE, SIG_IGN), true);
  (void)ignore_sigpipe;
  static const Pki p;
  return p;
}

// The views point into the owned strings, which must live until from_base64 has returned.
TlsPinSet pins(std::initializer_list<std::string> texts) {
  std::vector<std::string> owned(texts);
  std::vector<std::string_view> views(owned.begin(), owned.end());
  auto set = TlsPinSet::from_base64(views);
  EXPECT_TRUE(set.has_value());
  return *set;
}

// The first set is for normal routing, the second for alternative routing. No set and an empty set
// differ: nullopt leaves the decision to the chain, while an empty TlsPinSet refuses the key.
Env pinned_env(std::optional<TlsPinSet> api, std::optional<TlsPinSet> ar) {
  return Env::custom(std::make_shared<StaticServersEnv>(std::vector<Server>{}, std::move(api), std::move(ar)));
}

struct Handshake {
  bool accepted;
  std::string failure;  // the verifier's reason when it refused
};

// One TLS 1.3 handshake over a socket pair: an in-process server presenting
// `cert`, the client verifying with `target`.
Handshake handshake(const std::string& cert, TlsTarget target, const std::string& server_name, TlsClock clock = {}) {
  // The client uses fds[0] and the server thread fds[1]; each side closes its own end.
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);

  SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
  EXPECT_EQ(SSL_CTX_use_certificate_file(server_ctx, pki().path(cert + ".pem").c_str(), SSL_FILETYPE_PEM), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(server_ctx, pki().path(cert + ".key").c_str(), SSL_FILETYPE_PEM), 1);
  // Both ends block while they wait for each other, so the server needs its own thread. It
  // captures by reference and must be joined before the locals and the context go away.
  std::thread server([&] {
    SSL* ssl = SSL_new(server_ctx);
    SSL_set_fd(ssl, fds[1]);
    // OpenSSL forbids SSL_shutdown after a fatal error, so it is called only when the handshake
    // succeeded.
    if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fds[1]);
  });

  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  install_verify_callback(client_ctx);
  SSL* ssl = SSL_new(client_ctx);
  // The target belongs to this one connection and must be in place before SSL_connect, during
  // which the verify callback runs.
  attach_tls_target(ssl, std::move(target), server_name, std::move(clock));
  SSL_set_tlsext_host_name(ssl, server_name.c_str());
  SSL_set_fd(ssl, fds[0]);
  Handshake out{SSL_connect(ssl) == 1, ""};
  // Read while the connection still exists, since it is looked up through ssl.
  if (auto failure = tls_verify_failure(ssl)) out.failure = failure->message();
  SSL_free(ssl);
  // Closed before the join: after a refusal the server may still be reading in SSL_accept, and the
  // closed end lets it return.
  close(fds[0]);
  server.join();
  SSL_CTX_free(client_ctx);
  SSL_CTX_free(server_ctx);
  // A refused handshake can leave entries in this thread's OpenSSL error queue, which would
  // confuse the next call that reads it.
  ERR_clear_error();
  return out;
}

std::vector<base::Bytes> ca_roots() { return {pki().der("ca")}; }

TEST(TlsVerifier, PinsAndChainValidationOverRealHandshakes) {
  const std::string good = pki().pin("pinned");
  const std::string other = pki().pin("other");
  // A SHA-256 digest has 32 bytes, which base64 turns into 44 characters with padding. Another
  // length means the openssl pipeline failed, and the rows below would prove nothing.
  ASSERT_EQ(good.size(), 44u);
  // The digest computed here equals the openssl command's.
  EXPECT_EQ(base::base64_encode(*spki_sha256(pki().der("pinned"))), good);

  // About twenty years ahead, while the certificates are made for two days, so at this time they
  // have long expired.
  const std::time_t far_future = std::time(nullptr) + 20LL * 365 * 24 * 3600;
  struct Case {
    std::string_view name;
    Env env;
    // Picks which pin set applies: true for the first argument of pinned_env, false for the
    // second.
    bool normal_routing;
    std::string cert, server_name;
    // Set only in the two rows about dates; the others leave it empty.
    TlsClock clock;
    bool accepted;
    // Compared as a whole, and empty when the handshake is accepted, so a row also fails if the
    // refusal has the wrong reason.
    std::string_view failure;
  };
  const std::string kPinMismatch = "invalid peer certificate: ApplicationVerificationFailure";
  Case cases[] = {
      {"PinnedKeyAccepted", pinned_env(pins({other, good}), std::nullopt), true, "pinned", "pinned.test", {}, true, ""},
      {"PinReplacesNameCheck", pinned_env(pins({good}), std::nullopt), true, "pinned", "wrong.name", {}, true, ""},
      {"PinReplacesDateCheck", pinned_env(pins({good}), std::nullopt), true, "pinned", "pinned.test",
       [=] { return far_future; }, true, ""},
      {"WrongPinRejected",
       pinned_env(pins({other}), std::nullopt),
       true,
       "pinned",
       "pinned.test",
       {},
       false,
       kPinMismatch},
      {"ChainedButNotPinnedRejected",
       pinned_env(pins({good}), std::nullopt),
       true,
       "leaf",
       "api.test",
       {},
       false,
       kPinMismatch},
      {"EmptyPinSetRejects",
       pinned_env(TlsPinSet(), std::nullopt),
       true,
       "pinned",
       "pinned.test",
       {},
       false,
       kPinMismatch},
      {"AlternativeRoutingUsesArPins",
       pinned_env(pins({good}), pins({other})),
       false,
       "pinned",
       "pinned.test",
       {},
       false,
       kPinMismatch},
      {"AlternativeRoutingPinned",
       pinned_env(pins({other}), pins({good})),
       false,
       "pinned",
       "pinned.test",
       {},
       true,
       ""},
      {"NoPinsChainValid", Env::atlas(), true, "leaf", "api.test", {}, true, ""},
      {"NoPinsIpAddress", Env::atlas(), true, "leaf", "127.0.0.1", {}, true, ""},
      {"NoPinsWrongName",
       Env::atlas(),
       true,
       "leaf",
       "other.test",
       {},
       false,
       "invalid peer certificate: hostname mismatch"},
      {"NoPinsExpired", Env::scientist("lab"), true, "leaf", "api.test", [=] { return far_future; }, false,
       "invalid peer certificate: certificate has expired"},
      {"NoPinsUntrustedSelfSigned",
       Env::atlas(),
       true,
       "other",
       "other.test",
       {},
       false,
       "invalid peer certificate: self-signed certificate"},
      {"NoArPinsFallsBackToChain", pinned_env(pins({other}), std::nullopt), false, "leaf", "api.test", {}, true, ""},
  };
  // Not const, because the environment is moved out of the row.
  for (Case& c : cases) {
    // The store trusts the run's own authority in every row, so "leaf" would pass a chain check;
    // when pins refuse it, only the pins can be the cause.
    auto verifier = new_api_verifier(std::move(c.env), new_proxy_root_store(ca_roots()));
    Handshake h = handshake(c.cert, TlsTarget::ostrel_host(verifier, c.normal_routing), c.server_name, c.clock);
    EXPECT_EQ(h.accepted, c.accepted) << c.name << ": " << h.failure;
    EXPECT_EQ(h.failure, c.failure) << c.name;
  }
}

TEST(TlsVerifier, ProductionPinsOfThisBuild) {
  // The production environment pins: a certificate chained to a trusted root
  // is still refused when its key is not among them.
  auto verifier = new_api_verifier(Env::prod(), new_proxy_root_store(ca_roots()));
  // The name and the chain are both right here, which leaves the key as the only ground for
  // refusal.
  Handshake h = handshake("leaf", TlsTarget::ostrel_host(verifier, true), "api.test");
  EXPECT_FALSE(h.accepted);
  EXPECT_EQ(h.failure, "invalid peer certificate: ApplicationVerificationFailure");
  // rfind with position 0 tests for a prefix, so the rest of the text may vary.
  EXPECT_EQ(verifier->debug().rfind("OstrelApiVerifier { environment: Prod, additional_verifier: WithRoots(", 0), 0u);
}

TEST(TlsVerifier, OtherHostsAndTheRootStores) {
  // Proxies and resolvers: chain validation against the built-in roots plus extras.
  auto with_ca = new_proxy_root_store(ca_roots());
  EXPECT_TRUE(handshake("leaf", TlsTarget::other_host(with_ca), "api.test").accepted);
  auto builtin_only = new_proxy_root_store();
  EXPECT_EQ(builtin_only->roots().size(), builtin_root_count());
  // Guards the comparison above, which would also hold if both counts were zero.
  EXPECT_GT(builtin_root_count(), 100u);
  // The embedded store does not follow SSL_CERT_FILE (unless a test build asks it to).
  setenv("SSL_CERT_FILE", pki().path("ca.pem").c_str(), 1);
  auto builtin_again = new_proxy_root_store();
  // The expected value comes from the build's configuration, so the same check serves both kinds
  // of build.
  EXPECT_EQ(handshake("leaf", TlsTarget::other_host(builtin_again), "api.test").accepted,
            config::kExtraRootsFromSslCertFile);
  // The general-purpose clients use OpenSSL's default paths, where SSL_CERT_FILE applies.
  auto system = std::make_shared<const CustomServerVerifier>(RootStore::system_default());
  EXPECT_TRUE(handshake("leaf", TlsTarget::other_host(system), "api.test").accepted);
  // The chain is as good as in the line before; only the name differs, so this shows that names
  // are checked for these clients too.
  EXPECT_FALSE(handshake("leaf", TlsTarget::other_host(system), "wrong.test").accepted);
  unsetenv("SSL_CERT_FILE");
  // Extra roots that do not parse are skipped.
  std::vector<base::Bytes> junk = {base::Bytes{1, 2, 3}, pki().der("ca")};
  // The three junk bytes add nothing and the authority after them adds one, so a bad entry does
  // not stop the ones that follow.
  EXPECT_EQ(new_proxy_root_store(junk)->roots().size(), builtin_root_count() + 1);
}

TEST(TlsVerifier, RootsParsedOnceWhenAChainIsFirstChecked) {
  // One store serves the API hosts and the others; a pinned host never needs it.
  auto roots = new_proxy_root_store(ca_roots());
  auto verifier = new_api_verifier(pinned_env(pins({pki().pin("pinned")}), std::nullopt), roots);
  EXPECT_FALSE(roots->roots_loaded());
  EXPECT_TRUE(handshake("pinned", TlsTarget::ostrel_host(verifier, true), "pinned.test").accepted);
  // A pin match settles the handshake without the chain, so the cost of loading roots is not paid.
  EXPECT_FALSE(roots->roots_loaded());
  // An unpinned routing checks the chain: the store is made now, and only once.
  EXPECT_TRUE(handshake("leaf", TlsTarget::ostrel_host(verifier, false), "api.test").accepted);
  EXPECT_TRUE(roots->roots_loaded());
  EXPECT_TRUE(handshake("leaf", TlsTarget::other_host(roots), "api.test").accepted);
  // Compares addresses, not contents: the verifier must hold the same store and not an equal copy.
  EXPECT_EQ(&verifier->additional_verifier->roots(), &roots->roots());

  // Threads that ask at once wait for the one load.
  std::atomic<int> loads{0};
  CustomServerVerifier lazy(CustomServerVerifier::LoadRoots([&] {
    ++loads;
    // Keeps the load open for a while so that other threads are likely to arrive in the middle of
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return RootStore::builtin();
  }));
  std::vector<std::thread> askers;
  // Sized before the threads start; each writes only its own slot, so no lock is needed and the
  // vector never moves.
  std::vector<const RootStore*> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) askers.emplace_back([&, i] { seen[i] = &lazy.roots(); });
  for (auto& t : askers) t.join();
  EXPECT_EQ(loads.load(), 1);
  for (const RootStore* store : seen) EXPECT_EQ(store, seen[0]);
  EXPECT_EQ(seen[0]->size(), builtin_root_count());
}

TEST(TlsVerifier, AnEmbeddedAnchorIsParsedWhenAChainNamesIt) {
  // A test build's store also loads SSL_CERT_FILE whole: not here.
  struct WithoutCertFile {
    // Kept as a copy, since the pointer from getenv need not stay valid after unsetenv. The
    // destructor puts it back even when an ASSERT leaves the test early.
    std::optional<std::string> saved;
    WithoutCertFile() {
      if (const char* v = std::getenv("SSL_CERT_FILE")) saved = v;
      unsetenv("SSL_CERT_FILE");
    }
    ~WithoutCertFile() {
      if (saved) setenv("SSL_CERT_FILE", saved->c_str(), 1);
    }
  } without_cert_file;
  // Counts what OpenSSL's store really holds, whereas size() counts the available roots. A fresh
  // embedded store therefore has size builtin_root_count() and 0 objects.
  auto objects = [](const RootStore& roots) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(roots.store())); };
  CustomServerVerifier verifier(RootStore::builtin());
  EXPECT_EQ(verifier.roots().size(), builtin_root_count());
  EXPECT_EQ(objects(verifier.roots()), 0);
  // A chain of the run's own authority names no embedded anchor: none is parsed.
  EXPECT_EQ(verifier.verify(pki().der("leaf"), {}, "api.test", std::time(nullptr)).error().message(),
            "invalid peer certificate: unable to get local issuer certificate");
  EXPECT_EQ(objects(verifier.roots()), 0);

  // An embedded authority that is valid now, checked as a chain of its own:
  // before its anchor is parsed the store does not trust it; after, only
  // the anchors of its subject are in the store, each once.
  X509* root = nullptr;
  std::uint32_t root_hash = 0;
  for (std::size_t i = 0; i < kBuiltinRootsCount && root == nullptr; ++i) {
    // d2i_X509 advances the pointer it is given, so it gets a local one.
    const unsigned char* p = kBuiltinRootsDer + kBuiltinRoots[i].offset;
    X509* cert = d2i_X509(nullptr, &p, kBuiltinRoots[i].size);
    ASSERT_NE(cert, nullptr) << i;
    // An expired anchor, or one not issued by itself, would fail for reasons other than trust and
    // spoil the comparison below. The first fitting one is kept and the others are freed.
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 && X509_cmp_current_time(X509_get0_notAfter(cert)) > 0 &&
        X509_check_issued(cert, cert) == X509_V_OK) {
      root = cert;
      root_hash = kBuiltinRoots[i].subject_hash;
    } else {
      X509_free(cert);
    }
  }
  ASSERT_NE(root, nullptr);
  int same_subject = 0;
  // Counts the anchors that share the subject hash: if two entries have it, both are expected in
  // the store.
  for (std::size_t i = 0; i < kBuiltinRootsCount; ++i) same_subject += kBuiltinRoots[i].subject_hash == root_hash;
  // Checks the root as a chain of one, with no host name or purpose set, so the result turns on
  // trust. The error must be read before the context is freed.
  auto chain_error = [&](const RootStore& roots) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, roots.store(), root, nullptr);
    int error = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    return error;
  };
  // A separate store, so that the verifier's own stays empty until verify() fills it further down.
  auto store = RootStore::builtin();
  EXPECT_EQ(chain_error(*store), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  store->add_anchors_for(root, nullptr);
  EXPECT_EQ(chain_error(*store), X509_V_OK);
  EXPECT_EQ(objects(*store), same_subject);
  // Asking again for the same chain must add no second copy.
  store->add_anchors_for(root, nullptr);
  EXPECT_EQ(objects(*store), same_subject);

  // The verifier asks for them itself: the authority is then trusted and
  // refused only as a server certificate (its name, or its purpose).
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself; the bytes are copied out and the
  // buffer is released with OPENSSL_free.
  const int der_size = i2d_X509(root, &der);
  ASSERT_GT(der_size, 0);
  base::Bytes root_der(der, der + der_size);
  OPENSSL_free(der);
  const std::string refused = verifier.verify(root_der, {}, "example.invalid", std::time(nullptr)).error().message();
  EXPECT_TRUE(refused == "invalid peer certificate: hostname mismatch" ||
              refused == "invalid peer certificate: unsuitable certificate purpose")
      << refused;
  // This store was empty before, so the anchors can only have come from the verify call above.
  EXPECT_EQ(objects(verifier.roots()), same_subject);
  X509_free(root);
}

TEST(TlsVerifier, ConnectionWithoutTargetIsRefused) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_file(server_ctx, pki().path("pinned.pem").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(server_ctx, pki().path("pinned.key").c_str(), SSL_FILETYPE_PEM);
  std::thread server([&] {
    SSL* s = SSL_new(server_ctx);
    SSL_set_fd(s, fds[1]);
    // The result is ignored, because the client's refusal may make the accept fail.
    SSL_accept(s);
    SSL_free(s);
    close(fds[1]);
  });
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  install_verify_callback(ctx);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fds[0]);
  // No attach_tls_target came before this, so the callback has nothing to check against and must
  // refuse. A connection whose setup was forgotten thus fails instead of going unchecked.
  EXPECT_NE(SSL_connect(ssl), 1);
  SSL_free(ssl);
  close(fds[0]);
  server.join();
  SSL_CTX_free(ctx);
  SSL_CTX_free(server_ctx);
}

TEST(TlsVerifier, EveryCertificateMustParse) {
  auto verifier = new_api_verifier(pinned_env(pins({pki().pin("pinned")}), std::nullopt));
  TlsTarget target = TlsTarget::ostrel_host(verifier, true);
  base::Bytes leaf = pki().der("pinned");
  std::time_t now = std::time(nullptr);
  // The baseline: the same leaf passes alone, so the failures below come from what was changed.
  EXPECT_TRUE(target.verify_server_cert(leaf, {}, "pinned.test", now).has_value());
  // A pinned leaf does not save a chain whose intermediate is not DER.
  std::vector<base::Bytes> bad_chain = {base::Bytes{0x30, 0x03, 0x02, 0x01}};
  auto r = target.verify_server_cert(leaf, bad_chain, "pinned.test", now);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid peer certificate: BadEncoding");
  // The kind must be found in the error as well as the text, so callers can tell the cause without
  // comparing messages.
  EXPECT_EQ(r.error().find<TlsCertError>()->kind, TlsCertError::Kind::BadEncoding);
  base::Bytes truncated(leaf.begin(), leaf.end() - 1);
  EXPECT_FALSE(target.verify_server_cert(truncated, {}, "pinned.test", now).has_value());
  // One byte after a complete certificate is refused too: the parse must use up the whole input.
  base::Bytes trailing = leaf;
  trailing.push_back(0);
  EXPECT_FALSE(target.verify_server_cert(trailing, {}, "pinned.test", now).has_value());

  auto check = check_pinned_key(Env::atlas(), true, leaf);
  ASSERT_TRUE(check.has_value());
  // NotPinned is not a refusal; it means there are no pins for this routing. Mismatch means that
  // pins exist and the key is not among them.
  EXPECT_EQ(*check, PinCheck::NotPinned);
  EXPECT_EQ(*check_pinned_key(verifier->environment, true, leaf), PinCheck::Match);
  EXPECT_EQ(*check_pinned_key(verifier->environment, true, pki().der("other")), PinCheck::Mismatch);
}

}  // namespace
}  // namespace tavik
