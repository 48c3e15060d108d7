/*
 * Covers the two kinds of input first-time setup takes and the files they leave. A key password is
 * stored as the passphrase of the account's user keys, which come from the service or from the key
 * cache file. A token key is sealed under the local key and written to its own file, without a
 * request. Tests read the results back through the program's loaders, and the failure tables
 * compare complete error chains, so a changed context message at any layer shows up here.
 */
#include "kivo/auth/first_time_setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "kivo/account/user_keys.h"
#include "kivo/client.h"
#include "kivo/personal_access_token/token_key.h"
#include "kivo/testing/events/fakes.h"

namespace kivo {
namespace {

using namespace event_fakes;

class FirstTimeSetupTest : public KivoClientTest {
 public:
  // The stored passphrases as "id=passphrase", sorted.
  std::vector<std::string> stored_passphrases() {
    // A failed load is recorded as a test failure before the empty list is returned, so it cannot
    // pass for the "no keys" case.
    auto list = run(load_key_passphrases(*client_));
    EXPECT_TRUE(list.has_value()) << (list ? "" : chain(list.error()));
    std::vector<std::string> out;
    if (!list) return out;
    for (const auto& p : *list) out.push_back(p.key_id + "=" + std::string(p.passphrase.view()));
    // Sorted so that the comparison does not depend on the order of the stored list.
    std::sort(out.begin(), out.end());
    return out;
  }
  base::Result<void> setup_with_password(std::string_view password) {
    return run(first_time_setup(*client_, FirstTimeSetupInput::key_password(base::SecretString(password))));
  }
  base::Result<void> setup_with_token_key(std::string_view key) {
    return run(first_time_setup(*client_, FirstTimeSetupInput::token_key(base::SecretBytes::from_string(key))));
  }
};

// PrivateKey is text that no password could unlock, so these tests pass only while setup stores
// the password without trying it on the key. An empty id list gives "Keys":[].
std::string users_body(std::vector<std::string> ids) {
  std::string keys;
  for (const auto& id : ids) {
    if (!keys.empty()) keys += ",";
    keys += R"({"ID":")" + id + R"(","PrivateKey":"locked","Primary":1,"Active":1})";
  }
  return R"({"User":{"ID":"u-1","Keys":[)" + keys + "]}}";
}

TEST_F(FirstTimeSetupTest, KeyPasswordBecomesThePassphraseOfEveryUserKey) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<std::string> stored;
  };
  // Entries go by key id, so k1, k2, k1 gives two passphrases. An account without keys is a
  // success with an empty list.
  const Case cases[] = {
      {"no keys", {}, {}},
      {"one key", {"k1"}, {"k1=key pass"}},
      {"three keys", {"k1", "k2", "k3"}, {"k1=key pass", "k2=key pass", "k3=key pass"}},
      {"a repeated id keeps one entry", {"k1", "k2", "k1"}, {"k1=key pass", "k2=key pass"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round left a key cache file. If it stayed, setup would read the keys from there
    // and ignore the new answer.
    features_->files->files.clear();
    loop_->answer("core/v4/users", 200, users_body(c.ids));
    auto done = setup_with_password("key pass");
    ASSERT_TRUE(done.has_value()) << chain(done.error());
    EXPECT_EQ(stored_passphrases(), c.stored);
    EXPECT_FALSE(features_->files->files.contains(std::string(kPatKeyFile)));
  }
}

TEST_F(FirstTimeSetupTest, KeyPasswordUsesTheKeyCacheFileWhenPresent) {
  loop_->answer("core/v4/users", 200, users_body({"k1", "k2"}));
  ASSERT_TRUE(setup_with_password("first").has_value());
  // Forgets the request of the first setup, which fetched the keys and left the cache file. The
  // second must make none and still replace both passphrases.
  loop_->clear_log();
  ASSERT_TRUE(setup_with_password("second").has_value());
  EXPECT_TRUE(loop_->paths().empty());
  EXPECT_EQ(stored_passphrases(), (std::vector<std::string>{"k1=second", "k2=second"}));
}

TEST_F(FirstTimeSetupTest, KeyPasswordFailures) {
  struct Case {
    const char* name;
    std::function<void(FirstTimeSetupTest&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"the service refuses the user keys",
       [](FirstTimeSetupTest& t) { t.loop_->answer("core/v4/users", 500, "oops"); },
       "Error setting up key passphrases / failed to load user keys / Error fetching user keys / Invalid status "
       "code: 500 Internal Server Error"},
      {"the passphrases cannot be written",
       [](FirstTimeSetupTest& t) {
         t.loop_->answer("core/v4/users", 200, users_body({"k1"}));
         // Fails just this file, so fetching the keys still works and the error comes from the
         // last step. Its context appears twice in the expected chain because two layers add the
         // same words.
         t.features_->files->fail_write = std::string(kPassphrasesFile);
       },
       "Error setting up key passphrases / failed to store passphrases / failed to store passphrases / Error "
       "writing file / read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup(*this);
    auto done = setup_with_password("pw");
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(chain(done.error()), c.error);
    EXPECT_FALSE(features_->files->files.contains(std::string(kPassphrasesFile)));
  }
}

TEST_F(FirstTimeSetupTest, TokenKeyRoundTrip) {
  // A one-byte key is taken as readily as one of 32 bytes, so setup does not check the length.
  for (std::string_view key : {std::string_view("k"), std::string_view("0123456789abcdef0123456789abcdef")}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(setup_with_token_key(key).has_value());
    const base::Bytes& blob = features_->files->files.at(std::string(kPatKeyFile));
    // Sealing adds 28 bytes for nonce and tag: the one-byte key gives 29, the 32-byte key 60. The
    // second round also shows that an existing file is replaced.
    EXPECT_EQ(blob.size(), key.size() + 28);
    EXPECT_EQ(unsealed(kPatKeyFile, EncryptionTagKind::PersonalAccessTokenKey), key);
    auto loaded = run(load_pat_key(*client_));
    ASSERT_TRUE(loaded.has_value()) << chain(loaded.error());
    EXPECT_EQ(loaded->view(), key);
  }
  EXPECT_FALSE(features_->files->files.contains(std::string(kPassphrasesFile)));
  EXPECT_TRUE(loop_->paths().empty());
}

TEST_F(FirstTimeSetupTest, TokenKeyFailures) {
  struct Case {
    const char* name;
    std::function<void(FirstTimeSetupTest&)> setup;
    std::string error;
  };
  // The cases follow the order of the work: get the provider, get the local key, encrypt, write. A
  // failure at any of these leaves no key file.
  const Case cases[] = {
      {"no key provider", [](FirstTimeSetupTest& t) { t.features_->fail_provider = "Error getting local key provider"; },
       "Error setting up Personal Access Token key / Error getting local key provider"},
      {"no local key", [](FirstTimeSetupTest& t) { t.features_->keys = std::make_shared<BrokenKeyProvider>(); },
       "Error setting up Personal Access Token key / Error getting local key / no keyring"},
      {"a local key of the wrong length",
       [](FirstTimeSetupTest& t) {
         // Five bytes is no valid cipher key, so the provider succeeds and the encryption is what
         // fails.
         t.features_->keys = std::make_shared<FixedKeyProvider>(base::SecretBytes::from_string("short"));
       },
       "Error setting up Personal Access Token key / Error encrypting personal access token key with local key: Error"},
      {"the file cannot be written",
       [](FirstTimeSetupTest& t) { t.features_->files->fail_write = std::string(kPatKeyFile); },
       "Error setting up Personal Access Token key / Error storing personal access token key / Error writing file / "
       "read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The broken provider or key of one case would otherwise stay and hide the failure meant for
    // the next.
    reset();
    c.setup(*this);
    auto done = setup_with_token_key("token key");
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(chain(done.error()), c.error);
    EXPECT_FALSE(features_->files->files.contains(std::string(kPatKeyFile)));
  }
}

TEST_F(FirstTimeSetupTest, TokenKeyLoadFailures) {
  struct Case {
    const char* name;
    std::function<void(FirstTimeSetupTest&)> setup;
    std::string error;
  };
  // Uses the local key that the loader will use, so in the cases built on it the label or the
  // altered byte is the sole reason for the refusal.
  auto seal = [](std::string_view plain, EncryptionTag tag) {
    return *encrypt_symmetric(bytes(plain), local_key().span(), tag);
  };
  // One message covers a short or empty file, a wrong label, altered bytes and a replaced local
  // key, so a caller cannot tell these apart. The short file has 27 bytes, one less than nonce and
  // tag take together.
  const std::string kDecrypting = "Error decrypting personal access token key with local key: Error";
  const Case cases[] = {
      {"no token login", [](FirstTimeSetupTest&) {},
       "Error loading personal access token key / Error reading file / no such file"},
      {"a file shorter than nonce and tag",
       [](FirstTimeSetupTest& t) { t.features_->files->files["pat_key"] = base::Bytes(27, 1); }, kDecrypting},
      {"an empty file", [](FirstTimeSetupTest& t) { t.features_->files->files["pat_key"] = {}; }, kDecrypting},
      {"sealed without a label",
       [&](FirstTimeSetupTest& t) { t.features_->files->files["pat_key"] = seal("key", EncryptionTagKind::None); },
       kDecrypting},
      {"sealed with another label",
       [&](FirstTimeSetupTest& t) { t.features_->files->files["pat_key"] = seal("key", EncryptionTagKind::ShareKey); },
       kDecrypting},
      {"a flipped bit",
       [&](FirstTimeSetupTest& t) {
         base::Bytes blob = seal("key", EncryptionTagKind::PersonalAccessTokenKey);
         // The blob is 3 + 28 = 31 bytes long. One changed bit has to make the whole load fail
         // rather than yield a slightly different key.
         blob[14] ^= 1;
         t.features_->files->files["pat_key"] = blob;
       },
       kDecrypting},
      {"the local key was replaced",
       [](FirstTimeSetupTest& t) {
         // The file is first written under the original local key and the key is swapped
         // afterwards. The file is intact but can no longer be opened, so the token key has to be
         // set up again.
         ASSERT_TRUE(t.setup_with_token_key("key").has_value());
         t.features_->keys = std::make_shared<FixedKeyProvider>(local_key(9));
       },
       kDecrypting},
      {"no local key",
       [](FirstTimeSetupTest& t) {
         // Setup needs a working key provider too, so the provider is broken only once the file
         // exists. The error then comes from the load.
         ASSERT_TRUE(t.setup_with_token_key("key").has_value());
         t.features_->keys = std::make_shared<BrokenKeyProvider>();
       },
       "Error getting local key / no keyring"},
      {"no key provider",
       [](FirstTimeSetupTest& t) {
         ASSERT_TRUE(t.setup_with_token_key("key").has_value());
         // Set after the setup for the same reason. The chain has no outer context here, while the
         // same failure during setup gets one.
         t.features_->fail_provider = "Error getting local key provider";
       },
       "Error getting local key provider"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the key file as well, which the first case relies on to be missing.
    reset();
    c.setup(*this);
    auto loaded = run(load_pat_key(*client_));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(chain(loaded.error()), c.error);
  }
}

}  // namespace
}  // namespace kivo
