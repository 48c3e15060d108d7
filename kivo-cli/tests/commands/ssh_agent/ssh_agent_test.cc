// The built-in agent's key store and request handling, driven with agent
// messages as clients send them.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "base/runtime.h"
#include "base/testing/run.h"
#include "base/unique_fd.h"
#include "commands/ssh_agent/agent.h"
#include "commands/ssh_agent/agent_session.h"
#include "commands/ssh_agent/daemon.h"
#include "commands/ssh_agent/event_handler.h"
#include "commands/ssh_agent/key_load.h"
#include "commands/ssh_agent/key_storage.h"
#include "kivo/session/invalidated.h"
#include "kivo/ssh/agent_protocol.h"
#include "kivo/ssh/generate.h"
#include "kivo/ssh/sign.h"
#include "kivo/ssh/wire.h"

namespace kivo::cli::ssh_agent {
namespace {

namespace agent = ssh::agent;
using base::Bytes;

// The runtime of each test: made before the fixture's members, which take
// its executor, and shut down after them, so that no worker outlives it.
struct TestRuntime : base::testing::RuntimeFixture {
  TestRuntime() { rt_ = std::move(*base::Runtime::build(2)); }
  ~TestRuntime() { rt_->shutdown(); }
};

ssh::KeyPair generated(ssh::KeyType type, std::string comment) {
  auto made = ssh::generate_ssh_key_pair(type, comment, std::nullopt);
  EXPECT_TRUE(made.has_value());
  auto key = ssh::read_openssh_private_key(made->private_key.view());
  EXPECT_TRUE(key.has_value());
  return key->key_pair()->clone();
}

const ssh::KeyPair& ed25519_key() {
  static ssh::KeyPair key = generated(ssh::KeyType::Ed25519, "ed");
  return key;
}
const ssh::KeyPair& rsa_key() {
  static ssh::KeyPair key = generated(ssh::KeyType::Rsa2048, "rsa");
  return key;
}

// An ECDSA key of `group` made by OpenSSL, in the SSH field layout.
ssh::KeyPair ecdsa_key(const char* group, std::string_view algorithm, std::string_view curve) {
  EVP_PKEY* pkey = EVP_EC_gen(group);
  unsigned char point[256];
  std::size_t point_size = 0;
  BIGNUM* d = nullptr;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_size), 1);
  EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
  Bytes scalar(static_cast<std::size_t>(BN_num_bytes(d)));
  BN_bn2bin(d, scalar.data());
  BN_clear_free(d);
  EVP_PKEY_free(pkey);
  ssh::WireWriter fields;
  fields.write_text(curve);
  fields.write_string(std::span<const std::uint8_t>(point, point_size));
  fields.write_mpint(scalar);
  auto key = ssh::KeyPair::from_fields(algorithm, std::move(fields).take(), "ecdsa");
  EXPECT_TRUE(key.has_value()) << key.error().message();
  return std::move(*key);
}

// A DSA key: the layout is all the store needs; nothing signs with it.
ssh::KeyPair dsa_key() {
  ssh::WireWriter fields;
  for (std::uint8_t v : {23, 11, 4, 9, 3}) fields.write_mpint(std::span<const std::uint8_t>(&v, 1));
  return *ssh::KeyPair::from_fields("ssh-dss", std::move(fields).take(), "dsa");
}

Bytes message(std::uint8_t type, const std::function<void(ssh::WireWriter&)>& body = {}) {
  ssh::WireWriter w;
  w.write_u8(type);
  if (body) body(w);
  return Bytes(w.bytes().begin(), w.bytes().end());
}

Bytes add_message(const ssh::KeyPair& key, const std::function<void(ssh::WireWriter&)>& constraints = {}) {
  return message(constraints ? agent::kAddIdConstrained : agent::kAddIdentity, [&](ssh::WireWriter& w) {
    ssh::write_key_pair(w, key);
    if (constraints) constraints(w);
  });
}

Bytes sign_message(const ssh::PublicKey& key, std::string_view data, std::uint32_t flags) {
  return message(agent::kSignRequest, [&](ssh::WireWriter& w) {
    w.write_string(key.blob);
    w.write_text(data);
    w.write_u32(flags);
  });
}

Bytes passphrase_message(std::uint8_t type, std::string_view passphrase) {
  return message(type, [&](ssh::WireWriter& w) { w.write_text(passphrase); });
}

Bytes extension_message(std::string_view name, const std::function<void(ssh::WireWriter&)>& body = {}) {
  return message(agent::kExtension, [&](ssh::WireWriter& w) {
    w.write_text(name);
    if (body) body(w);
  });
}

const Bytes kFailure{agent::kFailure};
const Bytes kSuccess{agent::kSuccess};

class AgentTest : public testing::Test, public TestRuntime {
 protected:
  AgentTest()
      : channel_(std::make_shared<NewIdentityChannel>(rt_->executor(), 1024)),
        store_(channel_),
        session_(store_) {}

  Bytes send(const Bytes& request) { return run(session_.handle(request)); }
  std::vector<agent::IdentityEntry> identities() { return *agent::parse_identities_answer(send(message(11))); }

  std::shared_ptr<NewIdentityChannel> channel_;
  KeyStorage store_;
  AgentSession session_;
};

// Requests that must be answered with a plain failure, whatever they hold.
struct FailureCase {
  const char* name;
  std::function<Bytes()> request;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

const FailureCase kFailureCases[] = {
    {"Empty", [] { return Bytes{}; }},
    {"Garbage", [] { return Bytes{13, 0xff, 0xff, 0xff, 0xff, 1, 2, 3}; }},
    {"TruncatedSign",
     [] {
       auto m = sign_message(ed25519_key().public_key(), "data", 0);
       m.erase(m.end() - 3, m.end());
       return m;
     }},
    {"TrailingBytes",
     [] {
       auto m = message(11);
       m.push_back(0);
       return m;
     }},
    {"UnknownType", [] { return message(99); }},
    {"RemoveSmartcardKey",
     [] {
       return message(agent::kRemoveSmartcardKey, [](auto& w) {
         w.write_text("id");
         w.write_text("pin");
       });
     }},
    {"AddSmartcardKey",
     [] {
       return message(agent::kAddSmartcardKey, [](auto& w) {
         w.write_text("id");
         w.write_text("pin");
       });
     }},
    {"AddSmartcardKeyConstrained", [] { return message(agent::kAddSmartcardKeyConstrained); }},
    {"UnsupportedKeyType",
     [] {
       return message(agent::kAddIdentity, [](auto& w) {
         w.write_text("ssh-foo");
         w.write_text("x");
         w.write_text("c");
       });
     }},
    {"TruncatedKey",
     [] {
       auto m = add_message(ed25519_key());
       m.erase(m.end() - 10, m.end());
       return m;
     }},
    {"SignUnknownKey", [] { return sign_message(rsa_key().public_key(), "data", 0); }},
    {"SignGarbageKeyBlob",
     [] {
       return message(agent::kSignRequest, [](auto& w) {
         w.write_text("garbage");
         w.write_text("d");
         w.write_u32(0);
       });
     }},
    {"RemoveUnknownKey",
     [] { return message(agent::kRemoveIdentity, [](auto& w) { w.write_string(rsa_key().public_key().blob); }); }},
    {"LockWithoutPassphrase", [] { return message(agent::kLock); }},
    {"UnlockNotLocked", [] { return passphrase_message(agent::kUnlock, ""); }},
    {"LifetimeZero",
     [] {
       return add_message(ed25519_key(), [](auto& w) {
         w.write_u8(1);
         w.write_u32(0);
       });
     }},
    {"LifetimeTooLong",
     [] {
       return add_message(ed25519_key(), [](auto& w) {
         w.write_u8(1);
         w.write_u32(2592001);
       });
     }},
    {"LifetimeThenConfirm",
     [] {
       return add_message(ed25519_key(), [](auto& w) {
         w.write_u8(1);
         w.write_u32(60);
         w.write_u8(2);
       });
     }},
    {"DestinationRestriction",
     [] {
       return add_message(ed25519_key(), [](auto& w) {
         w.write_u8(255);
         w.write_text(agent::kRestrictDestination);
         w.write_text("");
       });
     }},
    {"UnknownConstraintExtension",
     [] {
       return add_message(ed25519_key(), [](auto& w) {
         w.write_u8(255);
         w.write_text("x@example.org");
         w.write_text("");
       });
     }},
    {"UnknownConstraintType", [] { return add_message(ed25519_key(), [](auto& w) { w.write_u8(7); }); }},
    {"UnsupportedExtension", [] { return extension_message("nothing@example.org"); }},
    {"SessionUnbind", [] { return extension_message(agent::kSessionUnbind); }},
    {"SessionBindGarbage", [] { return extension_message(agent::kSessionBind, [](auto& w) { w.write_text("x"); }); }},
};

class AgentFailure : public AgentTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(AgentFailure, AnswersFailureAndStaysUsable) {
  EXPECT_EQ(send(GetParam().request()), kFailure);
  EXPECT_TRUE(identities().empty());  // nothing was stored, and the session still answers
  EXPECT_EQ(send(add_message(ed25519_key())), kSuccess);
  EXPECT_EQ(identities().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(All, AgentFailure, testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentTest, LockedAgentListsNothingAndRefusesUntilUnlocked) {
  ASSERT_EQ(send(add_message(ed25519_key())), kSuccess);
  ASSERT_EQ(send(passphrase_message(agent::kLock, "")), kSuccess);
  EXPECT_TRUE(identities().empty());
  EXPECT_EQ(send(sign_message(ed25519_key().public_key(), "data", 0)), kFailure);
  EXPECT_EQ(send(add_message(rsa_key())), kFailure);
  EXPECT_EQ(send(message(agent::kRemoveAllIdentities)), kFailure);
  EXPECT_EQ(send(extension_message("query")), kFailure);
  EXPECT_EQ(send(passphrase_message(agent::kLock, "other")), kFailure);  // already locked
  EXPECT_EQ(send(passphrase_message(agent::kUnlock, "wrong")), kFailure);
  EXPECT_TRUE(identities().empty());
  EXPECT_EQ(send(passphrase_message(agent::kUnlock, "")), kSuccess);
  EXPECT_EQ(identities().size(), 1u);
}

TEST_F(AgentTest, LockHashIsTheStandardArgon2idString) {
  EXPECT_EQ(store_.lock_hash_params().memory_kib, 65536u);
  ASSERT_TRUE(run(store_.lock_storage(base::SecretString("pass"))).has_value());
  EXPECT_TRUE(run(store_.is_locked()));
  EXPECT_FALSE(run(store_.unlock_storage(base::SecretString("Pass"))).has_value());
  EXPECT_TRUE(run(store_.unlock_storage(base::SecretString("pass"))).has_value());
  EXPECT_FALSE(run(store_.is_locked()));
}

struct SignCase {
  const char* name;
  std::function<ssh::KeyPair()> key;
  std::uint32_t flags;
  const char* algorithm;
};

void PrintTo(const SignCase& c, std::ostream* os) { *os << c.name; }

const SignCase kSignCases[] = {
    {"Ed25519IgnoresFlags", [] { return ed25519_key().clone(); }, 0x04, "ssh-ed25519"},
    {"RsaSha1", [] { return rsa_key().clone(); }, 0, "ssh-rsa"},
    {"RsaSha256", [] { return rsa_key().clone(); }, 0x02, "rsa-sha2-256"},
    {"RsaSha512", [] { return rsa_key().clone(); }, 0x04, "rsa-sha2-512"},
    {"RsaBothBitsSha512", [] { return rsa_key().clone(); }, 0x06, "rsa-sha2-512"},
    {"EcdsaP256", [] { return ecdsa_key("P-256", "ecdsa-sha2-nistp256", "nistp256"); }, 0x02, "ecdsa-sha2-nistp256"},
    {"EcdsaP384", [] { return ecdsa_key("P-384", "ecdsa-sha2-nistp384", "nistp384"); }, 0, "ecdsa-sha2-nistp384"},
    {"EcdsaP521", [] { return ecdsa_key("P-521", "ecdsa-sha2-nistp521", "nistp521"); }, 0, "ecdsa-sha2-nistp521"},
};

class AgentSign : public AgentTest, public testing::WithParamInterface<SignCase> {};

TEST_P(AgentSign, SignsWithTheFlagsHashAndVerifies) {
  ssh::KeyPair key = GetParam().key();
  ASSERT_EQ(send(add_message(key)), kSuccess);
  Bytes answer = send(sign_message(key.public_key(), "to be signed", GetParam().flags));
  ssh::WireReader in(answer);
  ASSERT_EQ(*in.read_u8(), agent::kSignResponse);
  auto blob = in.read_string();
  ASSERT_TRUE(blob.has_value());
  ssh::WireReader sig(*blob);
  EXPECT_EQ(*sig.read_text(), GetParam().algorithm);
  EXPECT_TRUE(ssh::verify_signature(key.public_key().blob, base::as_bytes("to be signed"), *blob).has_value());
  EXPECT_FALSE(ssh::verify_signature(key.public_key().blob, base::as_bytes("something else"), *blob).has_value());
}

INSTANTIATE_TEST_SUITE_P(All, AgentSign, testing::ValuesIn(kSignCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentTest, DsaKeyIsListedButDoesNotSign) {
  ssh::KeyPair key = dsa_key();
  ASSERT_EQ(send(add_message(key)), kSuccess);
  EXPECT_EQ(identities().size(), 1u);
  EXPECT_EQ(send(sign_message(key.public_key(), "data", 0)), kFailure);
  EXPECT_EQ(ssh::sign_data(key, base::as_bytes("data"), 0).error().message(), "Signature for key type not implemented");
}

TEST_F(AgentTest, SameKeyTwiceKeepsTheFirstAndPublishesOnce) {
  ssh::KeyPair first = ed25519_key().clone();
  ssh::KeyPair second = ed25519_key().clone();
  second.set_comment("second");
  EXPECT_EQ(send(add_message(first)), kSuccess);
  EXPECT_EQ(send(add_message(second)), kSuccess);
  auto list = identities();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].comment, "ed");
  std::size_t published = 0;
  while (channel_->try_receive([&](boost::system::error_code, std::shared_ptr<StoredIdentity>) { ++published; })) {
  }
  EXPECT_EQ(published, 1u);
}

TEST_F(AgentTest, LifetimeEndsTheIdentity) {
  ASSERT_EQ(send(add_message(ed25519_key(),
                             [](auto& w) {
                               w.write_u8(1);
                               w.write_u32(1);
                             })),
            kSuccess);
  EXPECT_EQ(identities().size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(send(sign_message(ed25519_key().public_key(), "data", 0)), kFailure);
  EXPECT_TRUE(identities().empty());
}

TEST_F(AgentTest, AcceptsTheLongestLifetime) {
  EXPECT_EQ(send(add_message(ed25519_key(),
                             [](auto& w) {
                               w.write_u8(1);
                               w.write_u32(2592000);
                             })),
            kSuccess);
}

TEST_F(AgentTest, RemoveAndRemoveAll) {
  ASSERT_EQ(send(add_message(ed25519_key())), kSuccess);
  ASSERT_EQ(send(add_message(rsa_key())), kSuccess);
  EXPECT_EQ(send(message(agent::kRemoveIdentity, [](auto& w) { w.write_string(rsa_key().public_key().blob); })),
            kSuccess);
  ASSERT_EQ(identities().size(), 1u);
  // Vault keys go too.
  auto vault = new_stored_identity(rsa_key(), "vault", IdentitySource{"S", "I"}, std::nullopt);
  run(store_.upsert_vault_identity(std::move(*vault)));
  EXPECT_EQ(send(message(agent::kRemoveAllIdentities)), kSuccess);
  EXPECT_TRUE(identities().empty());
}

TEST_F(AgentTest, QueryNamesTheExtensions) {
  ssh::WireWriter rest;
  rest.write_text("query");
  rest.write_text(agent::kSessionBind);
  ssh::WireWriter want;
  want.write_u8(agent::kExtensionResponse);
  want.write_text("query");
  want.write_string(rest.bytes());
  EXPECT_EQ(send(extension_message("query")), Bytes(want.bytes().begin(), want.bytes().end()));
}

TEST_F(AgentTest, SessionBindVerifiesTheHostSignature) {
  const std::string session_id = "0123456789abcdef0123456789abcdef";
  auto bind = [&](const ssh::KeyPair& host, const ssh::KeyPair& signer) {
    auto signature = ssh::sign_data(signer, base::as_bytes(session_id), 0);
    return extension_message(agent::kSessionBind, [&](ssh::WireWriter& w) {
      w.write_string(host.public_key().blob);
      w.write_text(session_id);
      w.write_string(signature->blob());
      w.write_u8(0);
    });
  };
  EXPECT_EQ(send(bind(ed25519_key(), ed25519_key())), kSuccess);
  EXPECT_EQ(send(bind(rsa_key(), rsa_key())), kSuccess);
  EXPECT_EQ(send(bind(ed25519_key(), generated(ssh::KeyType::Ed25519, "other"))), kFailure);
}

TEST_F(AgentTest, VaultIdentitiesMergeWithClientKeys) {
  ASSERT_EQ(send(add_message(ed25519_key())), kSuccess);
  ASSERT_EQ(send(add_message(rsa_key())), kSuccess);
  std::vector<StoredIdentity> vault;
  vault.push_back(*new_stored_identity(rsa_key(), "from vault", IdentitySource{"S", "I"}, std::nullopt));
  run(store_.replace_vault_identities(std::move(vault)));
  auto list = identities();
  ASSERT_EQ(list.size(), 2u);
  auto rsa = std::ranges::find_if(list, [](const auto& e) { return e.key_blob == rsa_key().public_key().blob; });
  ASSERT_NE(rsa, list.end());
  EXPECT_EQ(rsa->comment, "from vault");
  // An empty list leaves the client keys alone.
  run(store_.replace_vault_identities({}));
  list = identities();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].comment, "ed");
  EXPECT_FALSE(run(store_.remove_item_identity("S", "I")).has_value());
}

// One identity of a replacement case: a key by its index, its comment, and
// the share it was loaded from (empty: a client added it).
struct HeldKey {
  int key;
  std::string comment;
  std::string share;
};

const ssh::KeyPair& numbered_key(int index) {
  static const std::vector<ssh::KeyPair> keys = [] {
    std::vector<ssh::KeyPair> out;
    for (int i = 0; i < 4; ++i) out.push_back(generated(ssh::KeyType::Ed25519, "k" + std::to_string(i)));
    return out;
  }();
  return keys.at(static_cast<std::size_t>(index));
}

StoredIdentity held_identity(const HeldKey& held) {
  std::optional<IdentitySource> source;
  if (!held.share.empty()) source = IdentitySource{held.share, "item of " + held.comment};
  return *new_stored_identity(numbered_key(held.key), held.comment, std::move(source), std::nullopt);
}

struct ShareReplacementCase {
  const char* name;
  std::vector<HeldKey> before;
  std::vector<HeldKey> loaded;
  std::set<std::string> replaced;    // the shares whose identities the load replaces
  std::map<int, std::string> after;  // key index to the comment served
  std::size_t vault_identities;
};

void PrintTo(const ShareReplacementCase& c, std::ostream* os) { *os << c.name; }

const ShareReplacementCase kShareReplacementCases[] = {
    {"AShareThatDidNotListKeepsItsKeys",
     {{0, "one", "S1"}, {1, "two", "S2"}},
     {{2, "new one", "S1"}},
     {"S1"},
     {{2, "new one"}, {1, "two"}},
     2},
    {"AListedShareLosesTheKeysItNoLongerHolds",
     {{0, "one", "S1"}, {1, "two", "S1"}},
     {{1, "two renamed", "S1"}},
     {"S1"},
     {{1, "two renamed"}},
     1},
    {"AShareGoneFromTheListingLosesItsKeys", {{0, "one", "S1"}, {1, "gone", "S2"}}, {}, {"S1", "S2"}, {}, 0},
    {"ClientKeysStayAndAreNotCounted",
     {{0, "client", ""}, {1, "one", "S1"}},
     {{2, "new one", "S1"}},
     {"S1"},
     {{0, "client"}, {2, "new one"}},
     1},
    {"ALoadedKeyWinsOverTheSameKeyKept", {{0, "kept", "S2"}}, {{0, "loaded", "S1"}}, {"S1"}, {{0, "loaded"}}, 1},
    {"OnlyTheChosenSharesAreReplaced",
     {{0, "one", "S1"}, {1, "two", "S2"}, {2, "three", "S3"}},
     {{3, "two again", "S2"}},
     {"S2"},
     {{0, "one"}, {3, "two again"}, {2, "three"}},
     3},
};

class ShareReplacement : public testing::TestWithParam<ShareReplacementCase>, public TestRuntime {};

TEST_P(ShareReplacement, KeepsWhatTheLoadDidNotReplace) {
  const auto& c = GetParam();
  KeyStorage store(nullptr);
  for (const auto& held : c.before) {
    if (held.share.empty()) {
      run(store.add_client_identity(held_identity(held)));
    } else {
      run(store.upsert_vault_identity(held_identity(held)));
    }
  }
  std::vector<StoredIdentity> loaded;
  for (const auto& held : c.loaded) loaded.push_back(held_identity(held));
  const std::size_t served = run(store.replace_share_identities(
      std::move(loaded), [&](const std::string& share_id) { return c.replaced.contains(share_id); }));
  std::map<int, std::string> after;
  for (const auto& entry : run(store.list_identities())) {
    int index = 0;
    while (numbered_key(index).public_key().blob != entry.key_blob) ++index;
    after[index] = entry.comment;
  }
  EXPECT_EQ(after, c.after);
  EXPECT_EQ(served, c.vault_identities);
}

INSTANTIATE_TEST_SUITE_P(All, ShareReplacement, testing::ValuesIn(kShareReplacementCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentTest, ItemEventsUpdateAndRemoveTheirIdentity) {
  run(store_.upsert_vault_identity(*new_stored_identity(ed25519_key(), "one", IdentitySource{"S", "I"}, std::nullopt)));
  run(store_.upsert_vault_identity(*new_stored_identity(rsa_key(), "two", IdentitySource{"S", "I"}, std::nullopt)));
  run(store_.upsert_vault_identity(
      *new_stored_identity(ed25519_key(), "three", IdentitySource{"T", "J"}, std::nullopt)));
  auto list = identities();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].comment, "two");
  EXPECT_TRUE(run(store_.remove_item_identity("S", "I")).has_value());
  run(store_.remove_share_identities("T"));
  EXPECT_TRUE(identities().empty());
}

TEST(StoredIdentityTest, UnmasksToTheSameKey) {
  for (const ssh::KeyPair* key : {&ed25519_key(), &rsa_key()}) {
    auto identity = new_stored_identity(*key, "c", std::nullopt, std::nullopt);
    ASSERT_TRUE(identity.has_value());
    auto back = unmask_private_key(*identity);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(std::ranges::equal(back->fields(), key->fields()));
    EXPECT_EQ(back->public_key().blob, key->public_key().blob);
    identity->masked_private_key[20] ^= 0x55;
    EXPECT_TRUE(unmask_private_key(*identity).error().message().starts_with("Failed to deserialize private key: "));
  }
}

// n, e, d, iqmp, p, q with q replaced by p: the layout holds, the key does
// not rebuild.
ssh::KeyPair rsa_key_with_wrong_prime() {
  ssh::WireReader in(rsa_key().fields());
  std::vector<Bytes> numbers;
  for (int i = 0; i < 6; ++i) {
    auto number = in.read_mpint();
    EXPECT_TRUE(number.has_value());
    numbers.emplace_back(number->begin(), number->end());
  }
  numbers[5] = numbers[4];
  ssh::WireWriter fields;
  for (const Bytes& number : numbers) fields.write_mpint(number);
  return *ssh::KeyPair::from_fields("ssh-rsa", std::move(fields).take(), "wrong");
}

TEST(SignDataTest, AKeyThatDoesNotImportFails) {
  const struct {
    const char* name;
    std::function<ssh::KeyPair()> key;
    const char* error;
  } cases[] = {
      {"rsa primes that do not make the modulus", rsa_key_with_wrong_prime,
       "RSA private key does not rebuild from its components"},
      {"dsa", dsa_key, "Signature for key type not implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ssh::sign_data(c.key(), base::as_bytes("data"), 0x04).error().message(), c.error);
  }
}

struct DaemonInfoCase {
  const char* name;
  const char* json;
  const char* error;  // empty: reads as pid 7, socket "/s", no log file
};

void PrintTo(const DaemonInfoCase& c, std::ostream* os) { *os << c.name; }

const DaemonInfoCase kDaemonInfoCases[] = {
    {"ObjectWithoutLogFile", R"({"pid":7,"socket_path":"/s"})", ""},
    {"ArrayWithNull", R"([7,"/s",null])", ""},
    {"UnknownKeySkipped", R"({"pid":7,"other":[1,{"a":2}],"socket_path":"/s","log_file":null})", ""},
    {"PidTwice", R"({"pid":7,"pid":8,"socket_path":"/s"})", "duplicate field `pid`"},
    {"NoSocketPath", R"({"pid":7})", "missing field `socket_path`"},
    {"ShortArray", R"([7,"/s"])", "struct DaemonInfo with 3 elements"},
};

class DaemonInfoRead : public testing::TestWithParam<DaemonInfoCase> {};

TEST_P(DaemonInfoRead, ReadsBothFormsAndRefusesTheRest) {
  auto info = deserialize_daemon_info(GetParam().json);
  if (std::string_view(GetParam().error).empty()) {
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->pid, 7u);
    EXPECT_EQ(info->socket_path, "/s");
    EXPECT_FALSE(info->log_file.has_value());
  } else {
    ASSERT_FALSE(info.has_value());
    EXPECT_NE(info.error().message().find(GetParam().error), std::string::npos) << info.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(All, DaemonInfoRead, testing::ValuesIn(kDaemonInfoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What listens at a socket path, as the answer check meets it.
enum class Listener { None, Stale, Accepting, QueueFull };

struct AnswerCase {
  const char* name;
  Listener listener;
  bool answers;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

const AnswerCase kAnswerCases[] = {
    {"NothingThere", Listener::None, false},
    {"StaleSocket", Listener::Stale, false},
    {"Listening", Listener::Accepting, true},
    // A frozen agent: its queue stays full. The check gives up and counts
    // it as an agent there, rather than wait for it.
    {"QueueStaysFull", Listener::QueueFull, true},
};

class AgentAnswers : public testing::TestWithParam<AnswerCase> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kivo-agent-answers-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A listening socket bound at `path` (backlog 0), whose queue is filled
  // with connections that nobody accepts when `fill`.
  base::UniqueFd listen_at(const std::filesystem::path& path, bool fill) {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr = address(path);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), 0), 0);
    while (fill) {
      base::UniqueFd queued(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (::connect(queued.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        EXPECT_EQ(errno, EAGAIN);
        break;
      }
      queued_.push_back(std::move(queued));
    }
    return fd;
  }

  static sockaddr_un address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    return addr;
  }

  std::filesystem::path dir_;
  std::vector<base::UniqueFd> queued_;
};

TEST_P(AgentAnswers, ConnectsWithoutWaitingLongerThanTheBound) {
  const auto path = dir_ / "agent.sock";
  base::UniqueFd listener;
  switch (GetParam().listener) {
    case Listener::None:
      break;
    case Listener::Stale:
      listen_at(path, false);  // closed at once: the file stays, nobody listens
      break;
    case Listener::Accepting:
      listener = listen_at(path, false);
      break;
    case Listener::QueueFull:
      listener = listen_at(path, true);
      ASSERT_FALSE(queued_.empty());
      break;
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(agent_answers(path), GetParam().answers);
  // The bound is 2 s; the margin is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

INSTANTIATE_TEST_SUITE_P(All, AgentAnswers, testing::ValuesIn(kAnswerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ForeignSocketRefusal, OnlyASocketOfNeitherTheUserNorRoot) {
  struct stat st {};
  st.st_mode = S_IFSOCK | 0666;
  st.st_uid = ::geteuid() + 1;
  auto refused = foreign_socket_refusal("/run/x.sock", st);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message(), "/run/x.sock belongs to another user");
  for (uid_t owner : {::geteuid(), uid_t{0}}) {
    st.st_uid = owner;
    EXPECT_FALSE(foreign_socket_refusal("/run/x.sock", st).has_value()) << owner;
  }
  // What is not a socket is no listener of theirs; the agent refuses it as
  // what it is.
  st.st_mode = S_IFREG | 0666;
  st.st_uid = ::geteuid() + 1;
  EXPECT_FALSE(foreign_socket_refusal("/run/x.sock", st).has_value());
}

TEST(NewIdentityTitle, CommentOrSixteenFingerprintCharacters) {
  auto with_comment = *new_stored_identity(ed25519_key(), "laptop", std::nullopt, std::nullopt);
  EXPECT_EQ(new_identity_title(with_comment), "SSH Key laptop");
  auto without = *new_stored_identity(ed25519_key(), "", std::nullopt, std::nullopt);
  const std::string title = new_identity_title(without);
  EXPECT_EQ(title.size(), 24u);
  EXPECT_EQ(title, "SSH Key " + ssh::sha256_fingerprint(ed25519_key().public_key().blob).substr(7, 16));
}

TEST(VaultFilterTest, BothOptionsAreRefused) {
  EXPECT_EQ(resolve_vault_filter("S", "V").error().message(),
            "Please provide either --share-id or --vault-name, not both");
  EXPECT_EQ(*resolve_vault_filter(std::nullopt, "V"), VaultFilter(VaultSelector::vault_name("V")));
  EXPECT_EQ(*resolve_vault_filter(std::nullopt, std::nullopt), VaultFilter());
}

SshKeyCandidate candidate(std::string private_key, std::vector<ItemExtraField> fields = {}) {
  return SshKeyCandidate{"I", "S", "my key", std::move(private_key), std::move(fields)};
}

TEST(LoadPrivateKeyFromItem, ReadsRelaidArmourAndPassphraseFields) {
  // The armour with its base64 in lines of 64, as some tools write it.
  const std::string text(ssh::PrivateKey::unencrypted(ed25519_key().clone()).to_openssh().view());
  std::string body;
  for (char c : text.substr(text.find('\n') + 1, text.rfind("-----END") - text.find('\n') - 1)) {
    if (c != '\n') body += c;
  }
  std::string relaid = "-----BEGIN OPENSSH PRIVATE KEY-----\r\n";
  for (std::size_t i = 0; i < body.size(); i += 64) relaid += body.substr(i, 64) + "\r\n";
  relaid += "-----END OPENSSH PRIVATE KEY-----\r\n";
  auto key = load_private_key_from_item(candidate(relaid));
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(key->public_key().blob, ed25519_key().public_key().blob);

  const std::string sealed(ssh::PrivateKey::encrypted(ed25519_key(), "secret")->to_openssh().view());
  auto field = [](std::string name, std::string value) {
    return ItemExtraField{std::move(name), ExtraFieldContent::make_hidden(std::move(value))};
  };
  auto opened =
      load_private_key_from_item(candidate(sealed, {field("Note", "secret"), field(" Key Password ", "secret")}));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_TRUE(std::ranges::equal(opened->fields(), ed25519_key().fields()));
  EXPECT_EQ(load_private_key_from_item(candidate(sealed, {field("passphrase", "wrong")})).error().message(),
            "Failed to decrypt SSH private key for item 'my key'");
  EXPECT_EQ(load_private_key_from_item(candidate(sealed, {field("Note", "secret")})).error().message(),
            "Failed to decrypt SSH private key for item 'my key'");
  EXPECT_EQ(load_private_key_from_item(candidate("not a key")).error().message(),
            "Failed to parse SSH private key for item 'my key'");
}

class EventHandlerTest : public testing::Test, public TestRuntime {
 protected:
  EventHandlerTest()
      : channel_(std::make_shared<AgentEventChannel>(rt_->executor(), kAgentEventChannelSize)),
        handler_(channel_, 0) {}
  bool stops(base::Error error) { return run(handler_.on_error(std::move(error)))->has_value(); }

  std::shared_ptr<AgentEventChannel> channel_;
  AgentEventHandler handler_;
};

TEST_F(EventHandlerTest, TheThirdErrorInARowStops) {
  EXPECT_FALSE(stops(base::Error("one")));
  EXPECT_FALSE(stops(base::Error("two")));
  run(handler_.on_fetch_success());
  EXPECT_FALSE(stops(base::Error("one")));
  EXPECT_FALSE(stops(base::Error("two")));
  EXPECT_TRUE(stops(base::Error("three")));
}

TEST_F(EventHandlerTest, AnInvalidatedSessionStopsAtOnce) {
  EXPECT_TRUE(stops(base::Error::of(SessionInvalidatedError{}, "gone").context("Error fetching events")));
}

TEST_F(EventHandlerTest, KeepsThePositionAndHandsBatchesOver) {
  EXPECT_FALSE(run(handler_.get_last_event_id())->has_value());
  ASSERT_TRUE(run(handler_.set_last_event_id("E1")).has_value());
  EXPECT_EQ(**run(handler_.get_last_event_id()), "E1");
  api::Events batch;
  batch.last_event_id = "E2";
  ASSERT_TRUE(run(handler_.on_events(batch)).has_value());
  std::string received;
  EXPECT_TRUE(channel_->try_receive(
      [&](boost::system::error_code, AgentEvent e) { received = std::get<api::Events>(e).last_event_id; }));
  EXPECT_EQ(received, "E2");
  channel_->close();
  EXPECT_TRUE(run(handler_.on_events(batch)).has_value());  // dropped with a warning
}

// What the first poll after the marks orders reloaded; "*" is every vault.
struct StaleOrderCase {
  const char* name;
  std::function<void(AgentEventHandler&)> mark;
  std::vector<std::string> first_poll;
};

void PrintTo(const StaleOrderCase& c, std::ostream* os) { *os << c.name; }

const StaleOrderCase kStaleOrderCases[] = {
    {"NothingStale", [](AgentEventHandler&) {}, {}},
    {"OneShare", [](AgentEventHandler& h) { h.mark_shares_stale({"S2"}); }, {"S2"}},
    {"SharesOfTwoLoadsTogether",
     [](AgentEventHandler& h) {
       h.mark_shares_stale({"S2"});
       h.mark_shares_stale({"S1", "S2"});
     },
     {"S1", "S2"}},
    {"EveryVaultCoversTheShares",
     [](AgentEventHandler& h) {
       h.mark_shares_stale({"S2"});
       h.mark_keys_stale();
     },
     {"*"}},
    {"NoShareIsNoOrder", [](AgentEventHandler& h) { h.mark_shares_stale({}); }, {}},
};

class StaleOrder : public testing::TestWithParam<StaleOrderCase>, public TestRuntime {};

TEST_P(StaleOrder, TheNextPollOrdersWhatIsStaleOnce) {
  auto channel = std::make_shared<AgentEventChannel>(rt_->executor(), kAgentEventChannelSize);
  AgentEventHandler handler(channel, 0);
  // The orders one poll sends, each as its shares or "*".
  auto poll = [&] {
    run(handler.on_fetch_success());
    std::vector<std::vector<std::string>> orders;
    while (channel->try_receive([&](boost::system::error_code, AgentEvent e) {
      const auto& order = std::get<ReloadVaultKeys>(e);
      orders.push_back(order.shares ? std::vector<std::string>(order.shares->begin(), order.shares->end())
                                    : std::vector<std::string>{"*"});
    })) {
    }
    return orders;
  };
  GetParam().mark(handler);
  std::vector<std::vector<std::string>> expected;
  if (!GetParam().first_poll.empty()) expected.push_back(GetParam().first_poll);
  EXPECT_EQ(poll(), expected);
  // What a load passes over again is marked again by it; nothing else repeats.
  EXPECT_TRUE(poll().empty());
}

INSTANTIATE_TEST_SUITE_P(All, StaleOrder, testing::ValuesIn(kStaleOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventHandlerTest, KeysMarkedStaleAreReloadedOnceAtTheNextPoll) {
  auto reloads = [this] {
    int count = 0;
    while (channel_->try_receive([&](boost::system::error_code, AgentEvent e) {
      EXPECT_TRUE(std::holds_alternative<ReloadVaultKeys>(e));
      ++count;
    })) {
    }
    return count;
  };
  run(handler_.on_fetch_success());
  EXPECT_EQ(reloads(), 0);
  handler_.mark_keys_stale();
  handler_.mark_keys_stale();
  EXPECT_EQ(reloads(), 0);  // not before the poll
  run(handler_.on_fetch_success());
  EXPECT_EQ(reloads(), 1);
  run(handler_.on_fetch_success());
  EXPECT_EQ(reloads(), 0);
}

}  // namespace
}  // namespace kivo::cli::ssh_agent
