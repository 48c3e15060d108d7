// The token key: sealing with real OpenPGP keys and opening again, the
// refusals when opening, the token text, and the restricted-session check.
#include "kivo/personal_access_token/token_key.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/encoding.h"
#include "base/test_temp.h"
#include "kivo/account/user_keys.h"
#include "kivo/auth/personal_access_token.h"
#include "kivo/pgp/native.h"
#include "kivo/testing/account/fakes.h"
#include "token_fixture.h"

namespace kivo::personal_access_token {
namespace {

using namespace testing_support;

// The two tokens differ in every character after the prefix, so a text built from the wrong one
// cannot compare equal.
const std::string kToken = "zrt_" + std::string(64, 'a');
const std::string kOtherToken = "zrt_" + std::string(32, 'B') + std::string(32, '7');

// Repeats the pattern until the key is full, so {1, 2, 3} gives 1, 2, 3, 1, 2 and so on. The
// pattern must not be empty, because its size is the divisor of the remainder.
base::SecretBytes filled(std::initializer_list<std::uint8_t> pattern) {
  base::SecretBytes key(kTokenKeyLen);
  std::size_t i = 0;
  for (auto& b : key.mutable_span()) b = *(pattern.begin() + (i++ % pattern.size()));
  return key;
}

// Accepts the 64 characters of the URL-safe base64 alphabet. The characters '+', '/' and '=' fail,
// and an empty string passes, so callers check the length separately.
bool url_safe(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

TEST(TokenKeyText, JoinsTheTokenAndTheUnpaddedUrlSafeKey) {
  struct Case {
    std::string_view name;
    base::SecretBytes key;
    std::string want_key_part;
  };
  // A 32-byte key has 256 bits, which is 42 characters of 6 bits and 4 bits left over. For 0xff
  // bytes those 4 ones are filled up with two zeros to 111100, or 60, which is '8'. The bytes fb
  // ef be split into four groups of 111110, or 62, which is '-' here and '+' in the standard
  // alphabet; the key ends on fb ef, which again leaves 1111 and gives '8'.
  Case cases[] = {
      {"zeros", filled({0}), std::string(43, 'A')},
      {"all ones use underscore", filled({0xff}), std::string(42, '_') + "8"},
      {"plus becomes minus", filled({0xfb, 0xef, 0xbe}), std::string(42, '-') + "8"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::SecretString text = token_text(kToken, c.key);
    EXPECT_EQ(text.view(), kToken + "::" + c.want_key_part);
  }
}

TEST(TokenKeyText, EveryKeyPartIs43UrlSafeCharactersAndRenewKeepsIt) {
  // Random keys are tried many times over, since a wrong alphabet would show only for keys that
  // happen to contain the values 62 or 63.
  for (int round = 0; round < 64; ++round) {
    auto key = generate_token_key();
    ASSERT_TRUE(key);
    ASSERT_EQ(key->size(), kTokenKeyLen);
    base::SecretString created = token_text(kToken, *key);
    // Both this view and key_part point into `created`, which therefore has to stay alive until
    // the renewed text has been compared.
    std::string_view view = created.view();
    ASSERT_EQ(view.substr(0, kToken.size() + 2), kToken + "::");
    std::string_view key_part = view.substr(kToken.size() + 2);
    EXPECT_EQ(key_part.size(), 43u);
    EXPECT_TRUE(url_safe(key_part)) << key_part;
    EXPECT_EQ(key_part.find('='), std::string_view::npos);

    // Renewing: the new token before "::", the same key part after it.
    base::SecretString renewed = token_text(kOtherToken, *key);
    EXPECT_EQ(renewed.view(), kOtherToken + "::" + std::string(key_part));

    // The login's own parser reads the text back into the same token and key.
    auto parsed = auth::parse_personal_access_token(renewed.view());
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->token.view(), kOtherToken);
    EXPECT_TRUE(parsed->key == *key);
  }
}

// With 32 random bytes a chance match is out of the question, so equal keys would mean that the
// generator returns a fixed value.
TEST(TokenKeyText, FreshKeysDiffer) {
  auto a = generate_token_key(), b = generate_token_key();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(*a == *b);
}

TEST(TokenKeyRefusal, TokenAndAgentSessionsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    AccountType type;
    bool refused;
  };
  const Case cases[] = {
      {AccountType::User, false},
      {AccountType::PersonalAccessToken, true},
      {AccountType::AgentSession, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    auto sender = std::make_shared<ScriptedSender>();
    KivoClient client = scripted_client(nullptr, sender, c.type);
    // The check has two overloads, one taking the client and one the bare account type. Both must
    // give the same verdict.
    for (const base::Result<void>& r : {check_token_management_allowed(client),
                                       check_token_management_allowed(c.type)}) {
      EXPECT_EQ(r.has_value(), !c.refused);
      if (!r) {
        EXPECT_EQ(r.error().message(),
                  "Cannot manage or act on personal access tokens while logged in with a personal access token or "
                  "agent session");
        // The refusal is a plain error with nothing wrapped beneath it, so the message is all that
        // a user gets to see.
        EXPECT_TRUE(r.error().cause_messages().empty());
      }
    }
    // This holds for the permitted user session as well: the check decides from the account type
    // without asking the service.
    EXPECT_TRUE(sender->sent.empty());
  }
}

TEST(TokenKeyWipe, EmptiesBothBuffers) {
  pgp::UnlockedKeyPair pair{base::SecretBytes::from_string("public part"),
                            base::SecretBytes::from_string("private part")};
  // The public part has to go too, not just the secret one, so both sizes are checked.
  wipe_key_pair(pair);
  EXPECT_EQ(pair.public_key.size(), 0u);
  EXPECT_EQ(pair.private_key.size(), 0u);
}

TEST_F(TokenKeyTest, SealedKeyOpensWithThePrimaryUserKey) {
  auto first = run(seal_new_token_key(client_));
  ASSERT_TRUE(first) << chain(first.error());
  EXPECT_EQ(first->key.size(), kTokenKeyLen);
  // Standard base64 with padding: the strict decoder takes it as it is.
  auto message = base::base64_decode(first->sealed);
  ASSERT_TRUE(message) << message.error().message();

  // Opening goes through the client's cached user key, the same one that sealed the message, so
  // this covers decryption and the signature check together.
  auto opened = run(open_token_key(client_, first->sealed));
  ASSERT_TRUE(opened) << chain(opened.error());
  EXPECT_TRUE(*opened == first->key);

  // A second call must draw a new key, not hand back the first one, and its sealed form must
  // differ as well.
  auto second = run(seal_new_token_key(client_));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->key == first->key);
  EXPECT_NE(second->sealed, first->sealed);

  // The cached keys are untouched by the wipe of the copies taken here.
  auto again = run(open_token_key(client_, second->sealed));
  ASSERT_TRUE(again) << chain(again.error());
  EXPECT_TRUE(*again == second->key);
  // The user keys were put in the cache by SetUp and the cryptography runs locally, so neither
  // sealing nor opening has a reason to contact the service.
  EXPECT_TRUE(sender_->sent.empty());
}

TEST_F(TokenKeyTest, OpeningRefusesWhatThePrimaryKeyDidNotSeal) {
  const base::SecretBytes key = filled({1, 2, 3});
  struct Case {
    std::string_view name;
    // The sealed text is built inside the loop, from the running fixture, because sealing needs
    // its client and provider. The lambdas that use `key` hold it by reference, so it is declared
    // before the table.
    std::function<std::string(TokenKeyTest&)> sealed;
    std::string want;        // the error's own text
    std::string want_cause;  // the first cause, when it matters
  };
  // Opening has two stages with their own outer messages: base64 decoding, then decryption with
  // signature verification. An empty want_cause leaves the lower error unchecked.
  const Case cases[] = {
      {"not base64", [](TokenKeyTest&) { return std::string("not*base64"); },
       "Error decoding personal access token key", "Error decoding base64 data"},
      {"unpadded base64",
       [&](TokenKeyTest& t) {
         // The decoder wants a length divisible by four. A padded text such as 4n characters
         // ending in "==" drops to 4n - 2. A text without padding loses one real character and
         // drops to 4n - 1. Both are refused.
         std::string s = t.sealed_by(key, *user_, *user_);
         while (!s.empty() && s.back() == '=') s.pop_back();
         if (s.size() % 4 == 0) s.pop_back();  // no padding to drop: break the length instead
         return s;
       },
       "Error decoding personal access token key", "Error decoding base64 data"},
      {"sealed to another key", [&](TokenKeyTest& t) { return t.sealed_by(key, *other_, *user_); },
       "Error decrypting and verifying personal access token key", ""},
      {"signed by another key", [&](TokenKeyTest& t) { return t.sealed_by(key, *user_, *other_); },
       "Error decrypting and verifying personal access token key", "Error verifying signature"},
      {"not a message", [](TokenKeyTest&) { return base::base64_encode(bytes("plain bytes, no packets")); },
       "Error decrypting and verifying personal access token key", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sealed = c.sealed(*this);
    auto opened = run(open_token_key(client_, sealed));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.want) << chain(opened.error());
    if (!c.want_cause.empty()) {
      // front() needs at least one cause, so an empty list has to end the test here.
      ASSERT_FALSE(opened.error().cause_messages().empty());
      EXPECT_EQ(opened.error().cause_messages().front(), c.want_cause);
    }
  }
  // The same key sealed properly opens: the refusals are about the message.
  auto good = run(open_token_key(client_, sealed_by(key, *user_, *user_)));
  ASSERT_TRUE(good) << chain(good.error());
  EXPECT_TRUE(*good == key);
}

TEST_F(TokenKeyTest, FailuresToReachTheKeyOrTheProviderCarryTheirContexts) {
  // Sealed first, while the real provider is still installed: native() returns whatever
  // features_->provider holds, and that is replaced further down.
  const std::string sealed = sealed_by(filled({9}), *user_, *user_);

  // No user keys in the cache and no way to fetch them.
  run(client_.cache->invalidate<UserKeysEntry>());
  // With the cache entry gone the client has to ask the service, and this makes the request fail.
  // Sealing and opening both need the primary key first, so they report the same outer message.
  sender_->send_failure = base::Error("offline");
  auto seal = run(seal_new_token_key(client_));
  ASSERT_FALSE(seal);
  EXPECT_EQ(seal.error().message(), "Error getting primary user key");
  auto open = run(open_token_key(client_, sealed));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "Error getting primary user key");

  // A provider that cannot encrypt.
  sender_->send_failure.reset();
  // The toy provider comes with toy keys, put in the cache below, so that the key lookup succeeds
  // and the failure comes from the encryption step.
  features_->provider = std::make_shared<ToyPgpProvider>();
  std::vector<pgp::UnlockedKeyPair> keys;
  keys.push_back({base::SecretBytes::from_string("pub:u1"), base::SecretBytes::from_string("priv:u1")});
  run(client_.cache->insert<UserKeysEntry>(UserKeyList(std::move(keys))));
  seal = run(seal_new_token_key(client_));
  ASSERT_FALSE(seal);
  EXPECT_EQ(seal.error().message(), "Error encrypting and signing personal access token key");
  // chain() joins the messages from the outermost inwards with " / ". "unused" is the text from
  // below, kept under the added context.
  EXPECT_EQ(chain(seal.error()), "Error encrypting and signing personal access token key / unused");
}

// gpg, holding the user's private key, decrypts the sealed key and finds a
// good signature by that same key.
TEST_F(TokenKeyTest, GpgOpensTheSealedKey) {
  // A machine without gpg fails this test instead of skipping it, so the check against an
  // independent implementation cannot drop out unnoticed.
  if (std::system("gpg --version > /dev/null 2>&1") != 0) FAIL() << "gpg not installed";
  // A home directory of its own keeps the test key out of the developer's keyring and leaves gpg
  // with no other keys to choose from.
  std::filesystem::path home = base::make_test_temp_dir("kivo-token-key-");
  // Returns standard output and standard error as one string. The exit status is not passed on, so
  // the checks below rely on the status lines and on the decrypted file.
  auto sh = [&](const std::string& cmd) {
    std::string out;
    FILE* f = popen(("gpg --homedir " + home.string() + " --batch --quiet " + cmd + " 2>&1").c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
  };
  auto armored = run(native()->pgp_armor(pgp::ArmorInput{
      pgp::ArmorInput::Kind::PrivateKey, base::Bytes(user_->private_key.span().begin(), user_->private_key.span().end())}));
  ASSERT_TRUE(armored) << chain(armored.error());
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before gpg reads it. The message file below relies on the same thing.
  std::ofstream(home / "key.asc") << *armored;
  sh("--import " + (home / "key.asc").string());

  auto sealed = run(seal_new_token_key(client_));
  ASSERT_TRUE(sealed) << chain(sealed.error());
  auto message = base::base64_decode(sealed->sealed);
  ASSERT_TRUE(message);
  std::ofstream(home / "msg.pgp", std::ios::binary)
      .write(reinterpret_cast<const char*>(message->data()), static_cast<std::streamsize>(message->size()));
  // The status lines go to descriptor 1, where sh() collects them. The plaintext goes to a file,
  // so that its raw bytes do not mix with them.
  std::string status = sh("--status-fd 1 --output " + (home / "plain").string() + " --decrypt " +
                          (home / "msg.pgp").string());
  EXPECT_NE(status.find("[GNUPG:] GOODSIG"), std::string::npos) << status;
  std::ifstream in(home / "plain", std::ios::binary);
  std::stringstream plain;
  plain << in.rdbuf();
  // Both sides keep their length, so a key containing zero bytes is compared in full.
  EXPECT_EQ(plain.str(), std::string(sealed->key.view()));

  // gpg starts an agent for this home directory that outlives the command. It is stopped before
  // the directory is removed.
  EXPECT_EQ(std::system(("gpgconf --homedir " + home.string() + " --kill gpg-agent > /dev/null 2>&1").c_str()), 0);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace kivo::personal_access_token
