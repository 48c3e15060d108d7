// The OpenPGP provider, account key cryptography, local key sealing and
// invite key opening, through their interfaces. Locked keys come from gpg.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/runtime.h"
#include "base/test_temp.h"
#include "base/testing/error_chain.h"
#include "base/testing/run.h"
#include "kivo/crypto/local_crypto.h"
#include "kivo/crypto/open_invite_key.h"
#include "kivo/host/client_features.h"
#include "kivo/host/local_key_provider.h"
#include "kivo/pgp/account.h"
#include "kivo/pgp/native.h"
#include "ostrel/srp/srp.h"

namespace kivo {
namespace {

namespace asio = boost::asio;
using base::Bytes;
using base::SecretBytes;

// Runs a shell command and returns what it printed, with stderr folded into stdout. The exit
// status is dropped, so a failed command shows up only through its text or through a later step
// that lacks its result.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}
// Reads in binary mode, so no byte is translated. A file that cannot be opened gives an empty
// string, not an error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const SecretBytes& s) { return std::string(s.view()); }

// A gpg home with locked keys (exported armored).
class GpgKeys {
 public:
  // The agent reads its configuration when it starts, so the file has to exist before the first
  // gpg command in this home starts one. Loopback pinentry lets the passphrase come from the
  // command line instead of a prompt.
  GpgKeys() {
    home_ = base::make_test_temp_dir("kivo-pgp-");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    std::ofstream(home_ / "gpg-agent.conf") << "allow-loopback-pinentry\n";
  }
  ~GpgKeys() {
    // gpg leaves its agent running in the background for this home. It is stopped before the
    // directory goes, since it would otherwise outlive the test.
    run("gpgconf --homedir " + home_.string() + " --kill gpg-agent");
    std::filesystem::remove_all(home_);
  }
  // An Ed25519 key with a Curve25519 encryption sub-key locked with `pass`.
  std::string locked_key(const std::string& uid, const std::string& pass) {
    // The passphrase and the uid are placed between single quotes in a shell command, so neither
    // may contain a single quote.
    std::string g = "gpg --homedir " + home_.string() + " --batch --yes --pinentry-mode loopback --passphrase '" + pass + "' ";
    run(g + "--quick-gen-key '" + uid + "' ed25519 sign,cert never");
    // In colon output the fingerprint is the tenth field of an fpr record, so nine colons precede
    // it. The newline, "fpr" and nine colons make 13 characters, which is the offset added below;
    // the text then runs to the next colon. The first such record belongs to the primary key.
    std::string listed = run(g + "--with-colons --list-keys '" + uid + "'");
    auto at = listed.find("\nfpr:::::::::");
    std::string fpr = listed.substr(at + 13, listed.find(':', at + 13) - at - 13);
    // The primary key was made for signing and certifying, so it cannot be encrypted to. The
    // sub-key supplies that; without it the tokens in the unlock test would have no usable
    // recipient key.
    run(g + "--quick-add-key " + fpr + " cv25519 encr never");
    // Each call writes the same k.asc, and --yes lets a second call in one home overwrite it. The
    // text is read back at once, so the earlier key survives as the caller's string.
    run(g + "--armor --export-secret-keys -o " + (home_ / "k.asc").string() + " " + fpr);
    return read_file(home_ / "k.asc");
  }

 private:
  std::filesystem::path home_;
};

// Gives each test its own runtime and provider. The provider's calls return awaitables, so the
// tests pass them to run and inspect the finished result.
class PgpTest : public testing::Test, public base::testing::RuntimeFixture {
 protected:
  void SetUp() override { rt_ = std::move(*base::Runtime::build(2, 4)); }
  void TearDown() override { rt_->shutdown(); }
  // Returns a pair that can be used straight away, with no passphrase. GoogleTest's ASSERT macros
  // cannot be used in a function that returns a value, which is why this one reports through
  // EXPECT_TRUE.
  pgp::GeneratedKeyPair new_key(std::string name) {
    auto k = run(provider_->pgp_generate_key(std::move(name), "x@example.org"));
    EXPECT_TRUE(k) << (k ? "" : k.error().message());
    return std::move(*k);
  }
  std::shared_ptr<pgp::PgpProvider> provider_ = pgp::native_pgp_provider();
};

using base::testing::chain;

// One message, signed by Alice and encrypted to Bob, is read back in several ways: with
// verification, without it, and in armored form. The later sections reuse the same bytes, so they
// must stay unmodified throughout.
TEST_F(PgpTest, ProviderEncryptSignDecryptVerify) {
  auto alice = new_key("Alice");
  // The empty name is deliberate input: key generation has to accept it, and the resulting key has
  // to work as a recipient.
  auto bob = new_key("");
  std::optional<std::string> ctx{"vault.key"};
  auto msg = run(provider_->pgp_encrypt_and_sign(SecretBytes::from_string("share key"), bob.public_key,
                                                      alice.private_key.clone(), ctx));
  ASSERT_TRUE(msg) << chain(msg.error());

  struct Case {
    std::string_view name;
    std::vector<Bytes> verifiers;
    std::optional<std::string> context;
    std::string want_error;  // empty: the plaintext comes back
  };
  // Bob's key can decrypt in every row, so the failures come from verification alone. The first
  // row pairs Alice's key with the signing context; each other row changes one of the two. Leaving
  // out the context fails just as a different one does, so a signature made with a context is not
  // accepted by a caller that names none.
  const Case cases[] = {
      {"RightContext", {alice.public_key}, "vault.key", ""},
      {"NoContextGiven", {alice.public_key}, std::nullopt, "Error verifying signature"},
      {"OtherContext", {alice.public_key}, "other", "Error verifying signature"},
      {"NoVerifiers", {}, "vault.key", "Error verifying signature"},
      {"WrongVerifier", {bob.public_key}, "vault.key", "Error verifying signature"},
  };
  for (const Case& c : cases) {
    // The call takes ownership of the key list, so each round builds a new one from a clone and
    // Bob's own key stays intact for the next.
    std::vector<SecretBytes> keys;
    keys.push_back(bob.private_key.clone());
    auto out = run(provider_->pgp_decrypt_and_verify(*msg, std::move(keys), c.verifiers, c.context));
    if (c.want_error.empty()) {
      ASSERT_TRUE(out) << c.name << ": " << chain(out.error());
      EXPECT_EQ(text(*out), "share key") << c.name;
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().message(), c.want_error) << c.name;
      // A verification failure carries no cause, so the four mismatches look the same to the
      // caller.
      EXPECT_EQ(out.error().cause(), nullptr) << c.name;
    }
  }

  // Decryption without verification, and its failures.
  std::vector<SecretBytes> keys;
  keys.push_back(bob.private_key.clone());
  // This call takes neither verifiers nor a context, so a good result says nothing about who
  // signed the message.
  auto plain = run(provider_->pgp_decrypt(*msg, std::move(keys)));
  ASSERT_TRUE(plain);
  EXPECT_EQ(text(*plain), "share key");
  // With no keys to try, the call reports an error, not an empty plaintext. Unlike the
  // verification failure above, this error has a cause attached.
  auto none = run(provider_->pgp_decrypt(*msg, {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Could not decrypt data");
  ASSERT_NE(none.error().cause(), nullptr);

  // Armored: only the message form reads it.
  auto armored = run(provider_->pgp_armor({pgp::ArmorInput::Kind::Message, *msg}));
  ASSERT_TRUE(armored);
  EXPECT_TRUE(armored->starts_with("-----BEGIN PGP MESSAGE-----"));
  std::vector<SecretBytes> k2;
  k2.push_back(bob.private_key.clone());
  // The bytes are the same message and the key is the right one, so the armor alone causes the
  // refusal. Callers holding armored text must unarmor it first or use the message form below.
  auto refused = run(provider_->pgp_decrypt(bytes(*armored), std::move(k2)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Could not decrypt data");
  std::vector<SecretBytes> k3;
  k3.push_back(bob.private_key.clone());
  // Wrapping the bytes as an inline-signed message takes the path that reads armor. Verification
  // still applies, so Alice's key and the original context are both needed here.
  auto accepted = run(provider_->pgp_decrypt_and_verify_message(pgp::SignedMessage::inline_signed(bytes(*armored)),
                                                                     std::move(k3), {alice.public_key}, ctx));
  ASSERT_TRUE(accepted) << chain(accepted.error());
  EXPECT_EQ(text(*accepted), "share key");
  // Armoring and unarmoring must give back the exact bytes, not just an equivalent message.
  auto unarmored = run(provider_->pgp_unarmor(bytes(*armored)));
  ASSERT_TRUE(unarmored);
  EXPECT_EQ(*unarmored, *msg);
  // Binary input is refused, not passed through, so a caller cannot unarmor blindly. Just the
  // start of the message is compared, which leaves the detail after it free.
  auto not_armor = run(provider_->pgp_unarmor(*msg));
  ASSERT_FALSE(not_armor);
  EXPECT_TRUE(not_armor.error().message().starts_with("Error unarmoring data: ")) << not_armor.error().message();
}

// Here the signature and the encrypted message are made separately and meet again only at
// decryption.
TEST_F(PgpTest, ProviderDetachedSignatureAndKeys) {
  auto alice = new_key("Alice");
  // The signature covers the plaintext, not the encrypted bytes, so the message has to be
  // decrypted before the signature can be checked.
  auto sig = run(provider_->pgp_sign(SecretBytes::from_string("token"), alice.private_key.clone()));
  ASSERT_TRUE(sig) << chain(sig.error());
  auto msg = run(provider_->pgp_encrypt(SecretBytes::from_string("token"), alice.public_key));
  ASSERT_TRUE(msg);
  std::vector<SecretBytes> keys;
  keys.push_back(alice.private_key.clone());
  // No context was used when signing, so none is passed for the check.
  auto out = run(provider_->pgp_decrypt_and_verify_message(pgp::SignedMessage::detached_binary(*sig, *msg),
                                                                std::move(keys), {alice.public_key}, std::nullopt));
  ASSERT_TRUE(out) << chain(out.error());
  EXPECT_EQ(text(*out), "token");

  // The private key is also accepted as a recipient; its public key matches.
  auto pub = run(provider_->pgp_public_key_from_private_key(alice.private_key.clone()));
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, alice.public_key);
  // Recipients are passed as plain Bytes, so the private key's contents are copied out of their
  // SecretBytes holder for this call.
  auto to_private = run(provider_->pgp_encrypt(SecretBytes::from_string("x"), Bytes(alice.private_key.span().begin(),
                                                                                        alice.private_key.span().end())));
  EXPECT_TRUE(to_private) << (to_private ? "" : chain(to_private.error()));
}

TEST_F(PgpTest, ImportLockedKeyFromGpg) {
  GpgKeys gpg;
  std::string locked = gpg.locked_key("Locked <l@example.org>", "right");
  // The armored text goes in as gpg exported it. A wrong passphrase must fail at import, and not
  // later when the key is first used.
  auto wrong = run(provider_->pgp_import_private_key(bytes(locked), SecretBytes::from_string("wrong")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Could not import private key");
  auto key = run(provider_->pgp_import_private_key(bytes(locked), SecretBytes::from_string("right")));
  ASSERT_TRUE(key) << chain(key.error());
  // Signing takes no passphrase, so success here shows that the import returned the key unlocked.
  auto sig = run(provider_->pgp_sign(SecretBytes::from_string("d"), key->clone()));
  EXPECT_TRUE(sig);
}

// Invite keys: every address key is tried, the context is required, and one
// failing entry fails the whole call.
TEST_F(PgpTest, OpenInviteKey) {
  auto inviter = new_key("Inviter");
  auto address1 = new_key("A1");
  auto address2 = new_key("A2");
  // Makes one invite key message: encrypted to the given address key and signed by the inviter
  // under the given context. The context is a parameter so that the failure rows below can sign
  // with a wrong one or with none.
  auto seal = [&](std::string_view plain, const Bytes& to, std::optional<std::string> ctx) {
    auto m = run(provider_->pgp_encrypt_and_sign(SecretBytes::from_string(plain), to, inviter.private_key.clone(),
                                                      std::move(ctx)));
    EXPECT_TRUE(m);
    return *m;
  };
  std::string invite_ctx(crypto::kInviteSignatureContext);
  // Builds a new map for each call, because the map is handed over by value and its private keys
  // are cloned explicitly. Each key is stored under its own ID.
  auto keys = [&] {
    pgp::UnlockedAddressKeys map;
    map.emplace("a1", pgp::UnlockedAddressKey{"a1", address1.private_key.clone()});
    map.emplace("a2", pgp::UnlockedAddressKey{"a2", address2.private_key.clone()});
    return map;
  };
  // The two entries are encrypted to different address keys, so no single key could open both. The
  // results must come back in entry order, each with the rotation number given here.
  std::vector<crypto::InviteKeyEntry> entries{{seal("k1", address1.public_key, invite_ctx), 1},
                                              {seal("k2", address2.public_key, invite_ctx), 2}};
  auto opened = run(crypto::open_invite_key({inviter.public_key}, provider_, keys(), entries));
  ASSERT_TRUE(opened) << chain(opened.error());
  ASSERT_EQ(opened->size(), 2u);
  EXPECT_EQ(text((*opened)[0].key), "k1");
  EXPECT_EQ((*opened)[0].key_rotation, 1);
  EXPECT_EQ(text((*opened)[1].key), "k2");
  EXPECT_EQ((*opened)[1].key_rotation, 2);

  // The first value signs with no context at all, the second with a different one. Both have to be
  // refused with the same message.
  const std::optional<std::string> bad_contexts[] = {std::nullopt, std::string("other")};
  for (const auto& ctx : bad_contexts) {
    // The bad entry sits between two that opened above. The call must therefore fail even after a
    // good entry, and give no partial list.
    std::vector<crypto::InviteKeyEntry> three{entries[0], {seal("k", address1.public_key, ctx), 3}, entries[1]};
    auto failed = run(crypto::open_invite_key({inviter.public_key}, provider_, keys(), three));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Error decrypting invite key");
  }
  // No entries is a valid request and gives an empty list, even though address keys are present.
  auto empty = run(crypto::open_invite_key({inviter.public_key}, provider_, keys(), {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(PgpTest, DeriveKeyPassphrases) {
  auto crypto = pgp::native_account_crypto();
  Bytes salt(16, 7);
  std::string salt_text = base::base64_encode(salt);
  // k0 has no salt and is left out of the result without an error, so the map ends up with the one
  // entry for k1.
  std::vector<api::KeySaltResponse> salts{{"k1", salt_text}, {"k0", std::nullopt}};
  auto map = run(crypto->derive_key_passphrases(salts, SecretBytes::from_string("password")));
  ASSERT_TRUE(map) << chain(map.error());
  ASSERT_EQ(map->size(), 1u);
  auto hash = ostrel::srp::hash_key_password("password", salt);
  ASSERT_TRUE(hash);
  // The passphrase is the tail of the hash text: the first 29 characters are dropped and 31
  // remain, so the full text is 60 long. Comparing with the hash function directly ties both the
  // password and the salt to the result.
  EXPECT_EQ(map->at("k1").view(), hash->view().substr(29));
  EXPECT_EQ(map->at("k1").size(), 31u);

  struct Case {
    std::string_view name;
    std::vector<api::KeySaltResponse> salts;
    std::string password;
    std::string want;
  };
  // The first row lists the same ID twice, once without a salt. A lone saltless key was skipped
  // above, but here the saltless twin makes the call fail. The second row is valid base64 of the
  // wrong length, 17 bytes where 16 worked. In the third, the byte 0xff cannot occur in UTF-8, so
  // hashing refuses the password.
  const Case cases[] = {
      {"SaltlessTwin", {{"k", std::nullopt}, {"k", salt_text}}, "p", "Key with id k has no salt value"},
      {"SeventeenBytes", {{"k", base::base64_encode(Bytes(17, 1))}}, "p", "Could not decode key salt: "},
      {"NotUtf8", {{"k", salt_text}}, "\xff", "Failed to hash: "},
  };
  for (const Case& c : cases) {
    auto r = run(crypto->derive_key_passphrases(c.salts, SecretBytes::from_string(c.password)));
    ASSERT_FALSE(r) << c.name;
    // The outer message is the same for the three rows; the single cause tells them apart.
    EXPECT_EQ(r.error().message(), "Failed to get salt for key") << c.name;
    ASSERT_EQ(r.error().cause_messages().size(), 1u) << c.name;
    EXPECT_TRUE(r.error().cause_messages()[0].starts_with(c.want)) << c.name << ": " << r.error().cause_messages()[0];
  }
}

// The debug form that the "Failed to decrypt" warning shows: the key ID as
// a KeyId with its text quoted and escaped, then the error.
TEST(KeyUnlockFailureDebug, KeyIdQuoted) {
  using K = pgp::KeyUnlockFailure::Kind;
  struct Case {
    pgp::KeyUnlockFailure failure;
    std::string_view want;
  };
  // In the second row the input holds a real quote and a real newline, while the expected raw
  // string holds the backslash escapes as text. The last row shows that MissingValue prints the
  // key ID alone, with no error part.
  const Case cases[] = {
      {{K::Unlock, "u1", "KeyOperation(Locked)"}, R"(Unlock(KeyId("u1"), KeyOperation(Locked)))"},
      {{K::UnlockToken, "a\"b\n", "Error"}, R"(UnlockToken(KeyId("a\"b\n"), Error))"},
      {{K::MissingValue, "u2", ""}, R"(MissingValue(KeyId("u2")))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.failure.debug(), c.want);
}

// User keys locked by gpg open with their passphrases; address keys open
// with tokens encrypted to them, detached-signed and signed inside.
TEST_F(PgpTest, UnlockUserAndAddressKeys) {
  // Two keys are locked with different passphrases. The address key's passphrase, "token pass",
  // later travels as a token encrypted to the user key, so the user key must be opened first.
  GpgKeys gpg;
  auto crypto = pgp::native_account_crypto();
  std::string user = gpg.locked_key("User <u@example.org>", "user pass");
  std::string address = gpg.locked_key("Address <a@example.org>", "token pass");

  pgp::KeyPassphraseMap none;
  // The two empty fields are the token and signature, which user keys do not need. With no
  // passphrases at all, no key opens and the call reports that as an error, not as an empty list.
  auto missing = run(crypto->unlock_user_keys({{"u1", user, {}, {}, true, true}}, std::move(none)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Could not decrypt any of the user keys");

  pgp::KeyPassphraseMap map;
  map.emplace("u2", SecretBytes::from_string("user pass"));
  // Only the second key's passphrase is known; it opens both copies.
  auto pairs = run(crypto->unlock_user_keys({{"u1", user, {}, {}, true, true}, {"u2", user, {}, {}, false, true}},
                                                 std::move(map)));
  ASSERT_TRUE(pairs) << chain(pairs.error());
  ASSERT_EQ(pairs->size(), 2u);

  const auto& user_pair = (*pairs)[0];
  // The token is the address key's passphrase, encrypted to the user key and signed by that same
  // key. It has no context, so unlocking must verify it without one.
  auto token = run(provider_->pgp_encrypt_and_sign(SecretBytes::from_string("token pass"),
                                                        Bytes(user_pair.public_key.span().begin(), user_pair.public_key.span().end()),
                                                        user_pair.private_key.clone(), std::nullopt));
  ASSERT_TRUE(token);
  auto armored_token = run(provider_->pgp_armor({pgp::ArmorInput::Kind::Message, *token}));
  // A separate signature over the token's plaintext, which is what a detached signature is checked
  // against after decryption.
  auto signature = run(provider_->pgp_sign(SecretBytes::from_string("token pass"), user_pair.private_key.clone()));
  ASSERT_TRUE(signature);
  auto armored_sig = run(provider_->pgp_armor({pgp::ArmorInput::Kind::Signature, *signature}));
  ASSERT_TRUE(armored_token && armored_sig);

  // Both entries hold the same locked key and token. "b" also has the detached signature; "a" has
  // none, so the signature inside its token is used. They are listed as b, a to make the ordering
  // check below meaningful.
  std::vector<api::Key> address_keys{{"b", address, *armored_token, *armored_sig, true, true},
                                     {"a", address, *armored_token, std::nullopt, false, true}};
  // The unlock call takes the user key pairs by value, so each call gets clones and the originals
  // remain for the next.
  auto copy_pairs = [&] {
    std::vector<pgp::UnlockedKeyPair> out;
    for (const auto& p : *pairs) out.push_back({p.public_key.clone(), p.private_key.clone()});
    return out;
  };
  auto unlocked = run(crypto->unlock_address_keys_with_user_keys(copy_pairs(), address_keys));
  ASSERT_TRUE(unlocked) << chain(unlocked.error());
  ASSERT_EQ(unlocked->size(), 2u);
  // The result is ordered by key ID, not by input position: "b" was passed first, yet "a" comes
  // out first.
  EXPECT_EQ(unlocked->begin()->first, "a");
  // Being present in the map is not enough; signing shows that the unlocked key is usable without
  // its passphrase.
  auto sig = run(provider_->pgp_sign(SecretBytes::from_string("x"), unlocked->at("b").private_key.clone()));
  EXPECT_TRUE(sig);

  struct Case {
    std::string_view name;
    api::Key key;
    bool with_user_keys;
    std::string want;
  };
  // The first row has a signature and working user keys but no token, so there is no passphrase to
  // recover. The other two reuse keys that opened above and take away the user keys; the wording
  // of the cause then depends on whether the key came with a detached signature.
  const Case cases[] = {
      {"NoToken", {"c", address, std::nullopt, *armored_sig, false, true}, true, "Unsupported address key"},
      {"NoUserKeysDetached", address_keys[0], false, "No user key could unlock address key with detached signature"},
      {"NoUserKeysEmbedded", address_keys[1], false, "No user key could unlock address key with embedded signature"},
  };
  for (const Case& c : cases) {
    auto r = run(crypto->unlock_address_keys_with_user_keys(c.with_user_keys ? copy_pairs() : std::vector<pgp::UnlockedKeyPair>{},
                                                                 {c.key}));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "Error unlocking address key") << c.name;
    EXPECT_EQ(r.error().cause_messages().at(0), c.want) << c.name;
  }
}

// Local key sealing through a key provider.
class FixedKeyProvider final : public LocalKeyProvider {
 public:
  // The size is left open so that a test can also supply a key of the wrong length. The fill byte
  // makes two keys of equal length differ.
  explicit FixedKeyProvider(std::size_t size, std::uint8_t fill) : key_(size) {
    for (std::size_t i = 0; i < size; ++i) key_[i] = fill;
  }
  // Hands out a clone, so the provider keeps its own key and can answer again when the same blob
  // is later decrypted.
  asio::awaitable<base::Result<LocalKey>> get_key() override { co_return key_.clone(); }
  // Reports success without touching the key, so a later get_key still returns it.
  asio::awaitable<base::Result<void>> remove_key() override { co_return base::Result<void>{}; }

 private:
  LocalKey key_;
};

// Supplies just the key provider. The other getters answer with null pointers, so code under test
// must not depend on them here.
class KeyOnlyFeatures final : public ClientFeatures {
 public:
  explicit KeyOnlyFeatures(std::shared_ptr<LocalKeyProvider> p) : p_(std::move(p)) {}
  asio::awaitable<base::Result<std::shared_ptr<LocalKeyProvider>>> local_key_provider() override {
    // A null provider becomes an error result, which lets a test reach the failure path of
    // load_local_key.
    if (!p_) co_return std::unexpected(base::Error("no provider"));
    co_return p_;
  }
  asio::awaitable<std::shared_ptr<fs::FileSystem>> file_system() override { co_return nullptr; }
  asio::awaitable<std::shared_ptr<TelemetryStore>> telemetry_store() override { co_return nullptr; }
  // This is a successful result that holds a null pointer, not an error.
  asio::awaitable<base::Result<std::shared_ptr<DataStorage>>> data_storage() override { co_return nullptr; }
  asio::awaitable<base::Result<void>> clear_local_data() override { co_return base::Result<void>{}; }

 private:
  std::shared_ptr<LocalKeyProvider> p_;
};

TEST_F(PgpTest, LocalKeySealing) {
  // a and b have keys of equal length and different content, so a failure between them comes from
  // the key itself. short_key has half that length.
  KeyOnlyFeatures a(std::make_shared<FixedKeyProvider>(32, 1));
  KeyOnlyFeatures b(std::make_shared<FixedKeyProvider>(32, 2));
  KeyOnlyFeatures short_key(std::make_shared<FixedKeyProvider>(16, 1));
  KeyOnlyFeatures no_provider(nullptr);
  Bytes plain = bytes("cached keys");
  auto blob = run(encrypt_with_local_key(a, plain));
  ASSERT_TRUE(blob);
  // Sealing adds 28 bytes whatever the input length: the 11 bytes here become 39, and the empty
  // input below becomes 28.
  EXPECT_EQ(blob->size(), plain.size() + 28);
  auto back = run(decrypt_with_local_key(a, *blob));
  ASSERT_TRUE(back);
  EXPECT_EQ(text(*back), "cached keys");
  // Empty input is sealed like any other and opens again as empty, so an empty blob is never the
  // sealed form of nothing.
  auto empty = run(encrypt_with_local_key(a, {}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_TRUE(run(decrypt_with_local_key(a, *empty))->empty());

  // The blob was sealed under a's key. Opening it with b's must fail outright and not return wrong
  // bytes, and the error carries no further detail.
  auto other = run(decrypt_with_local_key(b, *blob));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "Error decrypting data: Error");
  EXPECT_EQ(other.error().cause(), nullptr);
  // A 16-byte key is refused in both directions, so it is neither padded nor accepted as a weaker
  // choice.
  auto short_enc = run(encrypt_with_local_key(short_key, plain));
  ASSERT_FALSE(short_enc);
  EXPECT_EQ(short_enc.error().message(), "Error encrypting data: Error");
  auto short_dec = run(decrypt_with_local_key(short_key, *blob));
  ASSERT_FALSE(short_dec);
  EXPECT_EQ(short_dec.error().message(), "Error decrypting data: Error");
  // The outer message names the step that failed; the provider's own "no provider" text is not
  // what the caller sees first.
  auto nothing = run(load_local_key(no_provider));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "Error getting local key provider");
}

}  // namespace
}  // namespace kivo
