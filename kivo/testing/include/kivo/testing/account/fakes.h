// Doubles for the key-chain tests: an in-memory file system with failures on
// demand, a fixed local key, a scripted request sender, and account
// cryptography and OpenPGP provider doubles with a transparent toy scheme
// (a key "locked:<pass>" opens with <pass>), for the paths that do not need
// real OpenPGP.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "base/secret.h"
#include "base/testing/error_chain.h"
#include "base/testing/run.h"
#include "kivo-fs/file_system.h"
#include "kivo/cache.h"
#include "kivo/client.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/host/client_features.h"
#include "kivo/host/local_key_provider.h"
#include "kivo/pgp/account.h"
#include "kivo/pgp/native.h"
#include "tavik/client/request.h"
#include "tavik/transport/http/incoming.h"

namespace kivo::testing_support {

namespace asio = boost::asio;

inline base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }
inline std::string text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// Files live in a map keyed by the full path string; there are no directories. Tests may fill or
// inspect the map directly. Nothing here locks, so concurrent use needs care.
class MemoryFileSystem final : public fs::FileSystem {
 public:
  std::map<std::string, base::Bytes> files;
  // An unset value equals no path, so nothing fails by default. Each switch affects its own
  // operation: a path set in fail_read still reports that it exists.
  std::optional<std::string> fail_exists, fail_read, fail_write;  // file names that fail
  // Paths of successful writes in order, repeats included.
  std::vector<std::string> writes;

  asio::awaitable<base::Result<base::Bytes>> read(std::string path) override {
    if (fail_read == path) co_return base::fail(base::Error("disk gone").context("Error reading file"));
    auto it = files.find(path);
    // Carries the same outer context as the scripted failure, but a different cause, so a test can
    // tell them apart.
    if (it == files.end()) co_return base::fail(base::Error("no such file").context("Error reading file"));
    co_return it->second;
  }
  asio::awaitable<base::Result<bool>> exists(std::string path) override {
    if (fail_exists == path) co_return base::fail("permission denied");
    co_return files.contains(path);
  }
  asio::awaitable<base::Result<void>> write(base::Bytes data, std::string path) override {
    // Refused before anything changes, so neither files nor writes shows the attempt.
    if (fail_write == path) co_return base::fail(base::Error("read-only file system").context("Error writing file"));
    writes.push_back(path);
    files[path] = std::move(data);
    co_return base::Result<void>{};
  }
  asio::awaitable<base::Result<void>> remove(std::string path) override {
    // Removing a path that is not there also succeeds.
    files.erase(path);
    co_return base::Result<void>{};
  }
};

class FixedKeyProvider final : public LocalKeyProvider {
 public:
  explicit FixedKeyProvider(base::SecretBytes key) : key_(std::move(key)) {}
  // Hands out a clone, so the provider keeps its key and can be asked repeatedly.
  asio::awaitable<base::Result<LocalKey>> get_key() override { co_return key_.clone(); }
  // Succeeds without dropping the key; get_key goes on returning it.
  asio::awaitable<base::Result<void>> remove_key() override { co_return base::Result<void>{}; }

 private:
  base::SecretBytes key_;
};

// A 32-byte key with one repeated value, the same on each call. Another fill gives a key that
// differs from the default, for paths where the wrong key is used.
inline base::SecretBytes local_key(std::uint8_t fill = 7) {
  base::SecretBytes k(32);
  for (auto& b : k.mutable_span()) b = fill;
  return k;
}

// A request as the scripted senders record it: the path without its
// leading "/" (segments joined by "/"), the query pairs and the JSON body.
struct SentRequest {
  tavik::Method method = tavik::Method::Get;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<std::string> json_body;
};

inline SentRequest sent_request(const tavik::HttpReq& req) {
  SentRequest out;
  out.method = req.method;
  // The separator goes before every segment but the first: {"core", "v4", "settings"} becomes
  // "core/v4/settings". Scripted routes must therefore omit the leading slash.
  for (std::size_t i = 0; i < req.segments.size(); ++i) out.path += (i ? "/" : "") + req.segments[i];
  // A parameter without a value is recorded as "", the same as one with an empty value.
  for (const auto& q : req.query) out.query.emplace_back(q.key, q.value.value_or(""));
  // The bytes are copied without being parsed; an empty body leaves json_body unset.
  if (!req.body.empty()) out.json_body = text(req.body);
  return out;
}

// The sender's failure when no session is stored.
inline base::Error no_active_session() { return base::Error::of(NoActiveSession{}, "No active session"); }

// Requests answered from a script by route (the path, by default); every
// request is recorded. A scripted failure is the session layer's send error
// (or `no_active_session()`), below the client's `send_api_request`.
class ScriptedSender : public ApiSender {
 public:
  // The defaults describe a 200 answer with an empty body, so an error test must set the status.
  struct Answer {
    std::uint16_t status = 200;
    std::string body;
  };
  // Keyed by what route() returns. Entries are not used up, so repeated requests get the same
  // answer. Fill it before requests run, as direct writes do not take mu.
  std::map<std::string, Answer> answers;
  // While set, it fails every request, including those with a scripted answer.
  std::optional<base::Error> send_failure;
  // Mutable, like the mutex, because send is const yet has to record. Reading it directly while
  // requests run needs mu; count takes the lock itself.
  mutable std::vector<SentRequest> sent;
  mutable std::mutex mu;

  // Override to tell apart requests with the same path, for example by method or query. It is
  // called with mu held, so an override must not call count or lock mu.
  virtual std::string route(const SentRequest& r) const { return r.path; }

  asio::awaitable<base::Result<tavik::HttpRes>> send(tavik::HttpReq req, const tavik::SdkVersion&) const override {
    SentRequest request = sent_request(req);
    Answer answer;
    {
      std::lock_guard lock(mu);
      // Recorded before the failure and route checks, so requests that end in an error are counted
      // too.
      sent.push_back(request);
      if (send_failure) co_return base::fail(*send_failure);
      auto it = answers.find(route(request));
      // An unscripted request is an error that names the route, which shows what the test has to
      // add.
      if (it == answers.end()) co_return base::fail("unexpected request " + route(request));
      // Copied while locked, so the response can be built after the lock is released.
      answer = it->second;
    }
    tavik::HttpRes res;
    res.status = answer.status;
    res.body = bytes(answer.body);
    co_return res;
  }
  std::size_t count(std::string_view path) const {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    // Compares the recorded path, not the route, so overriding route() does not change what is
    // counted.
    for (const auto& r : sent) n += r.path == path;
    return n;
  }
};

// A core client over `sender`: a fresh cache, `features`, `type`.
inline KivoClient scripted_client(std::shared_ptr<ClientFeatures> features, std::shared_ptr<const ApiSender> sender,
                                  AccountType type = AccountType::User) {
  KivoClient client;
  client.api_client = ApiClient(std::move(sender));
  client.features = std::move(features);
  client.account_type = type;
  return client;
}

// Toy account cryptography: a user key whose `private_key` is
// "locked:<pass>" opens with <pass> into the pair ("pub:<id>", "priv:<id>");
// an address key opens when its token is "token-for:<user private key>".
class ToyAccountCrypto final : public pgp::AccountCrypto {
 public:
  // Counts calls, not keys. A test can use it to see whether a cached result spared an unlock.
  std::atomic<int> unlock_calls{0};
  // Rebuilt on each unlock_user_keys call, so it shows the most recent one. Unlike the counter it
  // is not atomic; read it once the call is over.
  std::vector<std::string> passphrases_seen;  // "id=pass", sorted by id

  asio::awaitable<base::Result<pgp::KeyPassphraseMap>> derive_key_passphrases(std::vector<api::KeySaltResponse> salts,
                                                                             base::SecretBytes password) override {
    pgp::KeyPassphraseMap map;
    for (const auto& s : salts) {
      // A key without a salt gets no passphrase, so unlock_user_keys will later skip it.
      if (!s.key_salt) continue;
      // The salt "bad" is the trigger for a decoding failure, which discards the passphrases
      // derived so far.
      if (*s.key_salt == "bad") co_return base::fail(base::Error("Could not decode key salt: x").context("Failed to get salt for key"));
      // Password "pw" and salt "s1" give "pw+s1", so the matching private key must read
      // "locked:pw+s1".
      map.insert_or_assign(s.id, base::SecretBytes::from_string(std::string(password.view()) + "+" + *s.key_salt));
    }
    co_return map;
  }

  asio::awaitable<base::Result<std::vector<pgp::UnlockedKeyPair>>> unlock_user_keys(
      std::vector<api::LockedUserKey> keys, pgp::KeyPassphraseMap passphrases) override {
    ++unlock_calls;
    std::map<std::string, std::string> seen;
    // Copied into an ordered map so that the recorded list does not depend on the iteration order
    // of the passphrase map.
    for (const auto& [id, p] : passphrases) seen[id] = std::string(p.view());
    passphrases_seen.clear();
    for (const auto& [id, p] : seen) passphrases_seen.push_back(id + "=" + p);
    std::vector<pgp::UnlockedKeyPair> out;
    for (const auto& key : keys) {
      auto it = passphrases.find(key.id);
      // A missing or wrong passphrase skips the key without an error, so one good key among
      // several is enough.
      if (it == passphrases.end()) continue;
      if (key.private_key != "locked:" + std::string(it->second.view())) continue;
      out.push_back({base::SecretBytes::from_string("pub:" + key.id), base::SecretBytes::from_string("priv:" + key.id)});
    }
    // Also reached when the key list is empty.
    if (out.empty()) co_return base::fail("Could not decrypt any of the user keys");
    co_return out;
  }

  asio::awaitable<base::Result<pgp::UnlockedAddressKeys>> unlock_address_keys_with_user_keys(
      std::vector<pgp::UnlockedKeyPair> user_keys, std::vector<api::Key> address_keys) override {
    std::vector<base::SecretBytes> priv, pub;
    // Splits the pairs into two lists and delegates, so both entry points share one opening rule.
    for (auto& k : user_keys) {
      priv.push_back(std::move(k.private_key));
      pub.push_back(std::move(k.public_key));
    }
    co_return co_await unlock_address_keys(std::move(priv), std::move(pub), std::move(address_keys));
  }

  // All address keys must open, in contrast to user keys; one that does not fails the call. With
  // no address keys the result is an empty map. The public keys are ignored.
  asio::awaitable<base::Result<pgp::UnlockedAddressKeys>> unlock_address_keys(
      std::vector<base::SecretBytes> user_private_keys, std::vector<base::SecretBytes>,
      std::vector<api::Key> address_keys) override {
    pgp::UnlockedAddressKeys out;
    for (const auto& key : address_keys) {
      bool opened = false;
      for (const auto& priv : user_private_keys) {
        // User key "u1" opens to "priv:u1", so an address key with the token "token-for:priv:u1"
        // is accepted.
        if (key.token == "token-for:" + std::string(priv.view())) opened = true;
      }
      if (!opened) {
        co_return base::fail(
            base::Error("No user key could unlock address key with detached signature").context("Error unlocking address key"));
      }
      // The opened value is derived from the id, so a test can predict it: key "a1" gives
      // "addr:a1".
      out[key.id] = pgp::UnlockedAddressKey{key.id, base::SecretBytes::from_string("addr:" + key.id)};
    }
    co_return out;
  }
};

// The base of the toy providers: armor is the prefix "ARMOR:", and every
// operation a test does not override fails with "unused".
class ToyPgpBase : public pgp::PgpProvider {
 public:
  using Bytes = base::Bytes;
  using SecretBytes = base::SecretBytes;

  // The failing default makes an operation the test did not expect show up as an "unused" error
  // rather than as made-up data.
  asio::awaitable<base::Result<Bytes>> pgp_encrypt(SecretBytes, Bytes) override { co_return base::fail("unused"); }
  asio::awaitable<base::Result<Bytes>> pgp_encrypt_and_sign(SecretBytes, Bytes, SecretBytes,
                                                            std::optional<std::string>) override {
    co_return base::fail("unused");
  }
  asio::awaitable<base::Result<Bytes>> pgp_sign(SecretBytes, SecretBytes) override { co_return base::fail("unused"); }
  asio::awaitable<base::Result<SecretBytes>> pgp_decrypt(Bytes, std::vector<SecretBytes>) override {
    co_return base::fail("unused");
  }
  asio::awaitable<base::Result<SecretBytes>> pgp_decrypt_and_verify(Bytes, std::vector<SecretBytes>, std::vector<Bytes>,
                                                                    std::optional<std::string>) override {
    co_return base::fail("unused");
  }
  asio::awaitable<base::Result<SecretBytes>> pgp_decrypt_and_verify_message(pgp::SignedMessage,
                                                                            std::vector<SecretBytes>,
                                                                            std::vector<Bytes>,
                                                                            std::optional<std::string>) override {
    co_return base::fail("unused");
  }
  asio::awaitable<base::Result<std::string>> pgp_armor(pgp::ArmorInput) override { co_return base::fail("unused"); }
  // One of the operations that works in the base class, since it needs no key.
  asio::awaitable<base::Result<Bytes>> pgp_unarmor(Bytes armored) override {
    std::string t = text(armored);
    // rfind with position 0 tests the prefix alone and does not search the rest of the text.
    if (t.rfind("ARMOR:", 0) != 0) co_return base::fail("Error unarmoring data: no armor header");
    // "ARMOR:" has 6 characters, so "ARMOR:abc" yields "abc".
    co_return bytes(t.substr(6));
  }
  asio::awaitable<base::Result<SecretBytes>> pgp_import_private_key(Bytes, SecretBytes) override {
    co_return base::fail("unused");
  }
  asio::awaitable<base::Result<Bytes>> pgp_public_key_from_private_key(SecretBytes) override {
    co_return base::fail("unused");
  }
  asio::awaitable<base::Result<pgp::GeneratedKeyPair>> pgp_generate_key(std::string, std::string) override {
    co_return base::fail("unused");
  }
};

// Toy provider: an organization token "orgtoken:<pass>" decrypts to <pass>
// when the signature names the context it was made under ("sig:<context>")
// and that context is the one required.
class ToyPgpProvider final : public ToyPgpBase {
 public:
  std::atomic<int> decrypt_calls{0};

  asio::awaitable<base::Result<SecretBytes>> pgp_decrypt_and_verify_message(
      pgp::SignedMessage message, std::vector<SecretBytes> private_keys, std::vector<Bytes> public_keys,
      std::optional<std::string> context) override {
    // Counted before the checks, so rejected messages are included.
    ++decrypt_calls;
    std::string token = text(message.message), signature = text(message.signature);
    // The checks run in a fixed order, and the first that fails decides the error. A test for a
    // bad signature therefore needs the right form, some keys and a valid token prefix.
    if (message.form != pgp::SignedMessage::Form::DetachedArmored) co_return base::fail("wrong form");
    // Presence is all that is asked of the keys; their contents are not compared.
    if (private_keys.empty() || public_keys.empty()) co_return base::fail("no keys");
    if (token.rfind("orgtoken:", 0) != 0) co_return base::fail(base::Error("no key").context("Could not decrypt data"));
    // A call without a required context is refused too. For the context "org" the signature must
    // be "sig:org".
    if (!context || signature != "sig:" + *context) co_return base::fail("Error verifying signature");
    // "orgtoken:" has 9 characters, so "orgtoken:abc" yields "abc".
    co_return SecretBytes::from_string(token.substr(9));
  }
  asio::awaitable<base::Result<SecretBytes>> pgp_import_private_key(Bytes key, SecretBytes passphrase) override {
    // Pairs with the token decryption above: the "abc" obtained there imports the key
    // "orgkey:abc".
    if (text(key) != "orgkey:" + std::string(passphrase.view())) {
      co_return base::fail(base::Error("bad passphrase").context("Could not import private key"));
    }
    // The same value for each imported key, so tests cannot tell two organization keys apart by
    // it.
    co_return SecretBytes::from_string("unlocked-org");
  }
  asio::awaitable<base::Result<Bytes>> pgp_public_key_from_private_key(SecretBytes key) override {
    // An imported organization key thus has the public key "public-of-unlocked-org".
    co_return bytes("public-of-" + std::string(key.view()));
  }
};

// The host services of a client as public members, which a test can inspect or replace before use.
// The accessors return the current pointers, so client and test share the same objects.
class FakeFeatures final : public ClientFeatures {
 public:
  std::shared_ptr<MemoryFileSystem> files = std::make_shared<MemoryFileSystem>();
  // The default must equal local_key(), since ClientTest::put_sealed and unsealed use that key.
  // Replace this provider and files sealed there may no longer open.
  std::shared_ptr<LocalKeyProvider> keys = std::make_shared<FixedKeyProvider>(local_key());
  std::shared_ptr<pgp::AccountCrypto> crypto = std::make_shared<ToyAccountCrypto>();
  std::shared_ptr<pgp::PgpProvider> provider = std::make_shared<ToyPgpProvider>();

  asio::awaitable<base::Result<std::shared_ptr<LocalKeyProvider>>> local_key_provider() override { co_return keys; }
  asio::awaitable<std::shared_ptr<pgp::AccountCrypto>> account_crypto() override { co_return crypto; }
  asio::awaitable<std::shared_ptr<fs::FileSystem>> file_system() override { co_return files; }
  asio::awaitable<std::shared_ptr<pgp::PgpProvider>> pgp_provider() override { co_return provider; }
  // With no store, emit_telemetry_event returns without recording.
  asio::awaitable<std::shared_ptr<TelemetryStore>> telemetry_store() override { co_return nullptr; }
  asio::awaitable<base::Result<std::shared_ptr<DataStorage>>> data_storage() override {
    // Code that needs data storage sees this error unless a test overrides the accessor.
    co_return base::fail("no storage");
  }
  // Counted; fails as removing the session directory would when told to.
  int clears = 0;
  bool clear_fails = false;
  asio::awaitable<base::Result<void>> clear_local_data() override {
    // Counted before the failure check, so a refused clear still counts as an attempt.
    ++clears;
    if (clear_fails) co_return base::fail(base::Error("permission denied").context("Error removing session directory"));
    co_return base::Result<void>{};
  }
};

using base::testing::chain;

// Gives each test its own runtime, features, sender and client, joined so that what the client
// does can be seen through features_ and sender_.
class ClientTest : public testing::Test, public base::testing::RuntimeFixture {
 public:
  void SetUp() override {
    rt_ = std::move(*base::Runtime::build(4, 4));
    features_ = std::make_shared<FakeFeatures>();
    sender_ = std::make_shared<ScriptedSender>();
    // The client shares both objects with the fixture, so answers scripted after SetUp still take
    // effect.
    client_ = scripted_client(features_, sender_);
  }
  // Runs before the fixture's members are destroyed, so the runtime is shut down while the doubles
  // still exist.
  void TearDown() override { rt_->shutdown(); }
  // Seals `plain` under the fixed local key as a key-cache file.
  void put_sealed(std::string_view name, std::string_view plain) {
    auto blob = encrypt_symmetric(bytes(plain), local_key().span(), EncryptionTagKind::None);
    // Goes straight into the map, so the file does not appear in writes and fail_write does not
    // apply.
    features_->files->files[std::string(name)] = *blob;
  }
  std::string unsealed(std::string_view name) {
    // The key and the tag must match those of put_sealed. at() throws if the file is missing,
    // which fails the test.
    auto plain = decrypt_symmetric(features_->files->files.at(std::string(name)), local_key().span(),
                                   EncryptionTagKind::None);
    // Content that does not decrypt gives a marker text, so a comparison fails readably.
    return plain ? std::string(plain->view()) : "<does not open>";
  }
  // The casts here and below are unchecked: they hold while features_ still has the default
  // doubles. A test that installs another type must not call them.
  ToyAccountCrypto& crypto() { return static_cast<ToyAccountCrypto&>(*features_->crypto); }
  ToyPgpProvider& provider() { return static_cast<ToyPgpProvider&>(*features_->provider); }

  std::shared_ptr<FakeFeatures> features_;
  std::shared_ptr<ScriptedSender> sender_;
  KivoClient client_;
};

}  // namespace kivo::testing_support
