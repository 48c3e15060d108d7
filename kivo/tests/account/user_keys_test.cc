#include "kivo/account/user_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "kivo/account/key_salts.h"
#include "kivo/testing/account/fakes.h"

namespace kivo {
namespace {

using namespace testing_support;

constexpr std::string_view kUsersBody =
    R"({"User":{"ID":"u1","Keys":[)"
    R"({"ID":"k1","PrivateKey":"locked:p1","Token":null,"Signature":null,"Primary":1,"Active":1},)"
    R"({"ID":"k2","PrivateKey":"locked:p2","Primary":0,"Active":0}]}})";
// The file as written after that answer: compact, service order, null for the
// absent token and signature, booleans for the flags.
constexpr std::string_view kUsersFile =
    R"([{"id":"k1","private_key":"locked:p1","token":null,"signature":null,"primary":true,"active":true},)"
    R"({"id":"k2","private_key":"locked:p2","token":null,"signature":null,"primary":false,"active":false}])";
constexpr std::string_view kPassphrases = R"([{"key_id":"k1","passphrase":"cDE="},{"key_id":"k2","passphrase":"cDI="}])";

class UserKeysTest : public ClientTest {};

// One load of the user keys from whatever the files and the service hold.
struct LoadCase {
  const char* name;
  std::function<void(UserKeysTest&)> setup;
  std::string error;            // the whole chain; empty for success
  std::size_t unlocked = 0;     // keys returned on success
  std::size_t user_requests = 0;
  bool file_written = false;    // "user_keys.enc" holds kUsersFile afterwards
};

TEST_F(UserKeysTest, LoadsFromTheFilesOrTheService) {
  auto passphrases = [](UserKeysTest& t) { t.put_sealed(kPassphrasesFile, kPassphrases); };
  auto service = [](UserKeysTest& t) { t.sender_->answers["core/v4/users"] = {200, std::string(kUsersBody)}; };
  const LoadCase cases[] = {
      {"no key cache: one fetch, file written",
       [&](UserKeysTest& t) { passphrases(t), service(t); }, "", 2, 1, true},
      {"readable key cache: no request",
       [&](UserKeysTest& t) { passphrases(t), t.put_sealed(kUserKeysFile, kUsersFile); }, "", 2, 0, false},
      {"key cache with a corrupted byte is fetched over",
       [&](UserKeysTest& t) {
         passphrases(t), service(t), t.put_sealed(kUserKeysFile, kUsersFile);
         t.features_->files->files[std::string(kUserKeysFile)][20] ^= 1;
       },
       "", 2, 1, true},
      {"key cache that is not the JSON array is fetched over",
       [&](UserKeysTest& t) { passphrases(t), service(t), t.put_sealed(kUserKeysFile, R"({"id":1})"); }, "", 2, 1, true},
      {"key cache whose existence cannot be checked is fetched over",
       [&](UserKeysTest& t) { passphrases(t), service(t), t.features_->files->fail_exists = std::string(kUserKeysFile); },
       "", 2, 1, true},
      {"empty key cache counts as a miss",
       [&](UserKeysTest& t) { passphrases(t), service(t), t.put_sealed(kUserKeysFile, "[]"); }, "", 2, 1, true},
      {"key cache sealed under another local key is fetched over",
       [&](UserKeysTest& t) {
         passphrases(t), service(t);
         auto blob = encrypt_symmetric(bytes(kUsersFile), local_key(9).span(), EncryptionTagKind::None);
         t.features_->files->files[std::string(kUserKeysFile)] = *blob;
       },
       "", 2, 1, true},
      {"no passphrases file: nothing else is read",
       [&](UserKeysTest& t) { service(t), t.put_sealed(kUserKeysFile, kUsersFile); },
       "Error getting key passphrases / Passphrases file not found", 0, 0, false},
      {"passphrases file existence unknown",
       [&](UserKeysTest& t) { passphrases(t), t.features_->files->fail_exists = std::string(kPassphrasesFile); },
       "Error getting key passphrases / failed to check if passphrases file exists / permission denied", 0, 0, false},
      {"passphrases file unreadable",
       [&](UserKeysTest& t) { passphrases(t), t.features_->files->fail_read = std::string(kPassphrasesFile); },
       "Error getting key passphrases / failed to get passphrases file / Error reading file / disk gone", 0, 0, false},
      {"passphrases file that does not open",
       [&](UserKeysTest& t) { t.features_->files->files[std::string(kPassphrasesFile)] = bytes("short"); },
       "Error getting key passphrases / failed to decrypt passphrases / Error decrypting data: Error", 0, 0, false},
      {"passphrases file that opens but is not a JSON array",
       [&](UserKeysTest& t) { t.put_sealed(kPassphrasesFile, R"({"key_id":"k1"})"); },
       "failed to decrypt passphrases", 0, 0, false},
      {"a passphrase that is not canonical base64",
       [&](UserKeysTest& t) { t.put_sealed(kPassphrasesFile, R"([{"key_id":"k1","passphrase":"cDE"}])"); },
       "Error getting key passphrases / failed to decode passphrase / Error decoding base64 data / Invalid base64 length", 0, 0, false},
      {"wrong passphrases: nothing unlocks and the cache stays",
       [&](UserKeysTest& t) {
         t.put_sealed(kPassphrasesFile, R"([{"key_id":"k1","passphrase":"eHg="}])");
         t.put_sealed(kUserKeysFile, kUsersFile);
       },
       "Error opening user keys / Could not decrypt any of the user keys", 0, 0, false},
      {"only the second key's passphrase is known",
       [&](UserKeysTest& t) {
         t.put_sealed(kPassphrasesFile, R"([{"key_id":"k2","passphrase":"cDI="}])");
         t.put_sealed(kUserKeysFile, kUsersFile);
       },
       "", 1, 0, false},
      {"service answers an empty key list",
       [&](UserKeysTest& t) { passphrases(t), t.sender_->answers["core/v4/users"] = {200, R"({"User":{"Keys":[]}})"}; },
       "Error opening user keys / Could not decrypt any of the user keys", 0, 1, false},
      {"service answers 500 with a page",
       [&](UserKeysTest& t) { passphrases(t), t.sender_->answers["core/v4/users"] = {500, "<html>oops</html>"}; },
       "Error fetching user keys / Error fetching user keys / Invalid status code: 500 Internal Server Error", 0, 1,
       false},
      {"service answers a status without a reason phrase",
       [&](UserKeysTest& t) { passphrases(t), t.sender_->answers["core/v4/users"] = {599, "{}"}; },
       "Error fetching user keys / Error fetching user keys / Invalid status code: 599 <unknown status code>", 0, 1,
       false},
      {"locked session",
       [&](UserKeysTest& t) { passphrases(t), t.sender_->answers["core/v4/users"] = {422, R"({"Code":300008})"}; },
       "Error fetching user keys / Error fetching user keys / Could not perform operation. Reason: SessionLocked", 0, 1,
       false},
      {"body that is not the record",
       [&](UserKeysTest& t) { passphrases(t), t.sender_->answers["core/v4/users"] = {200, R"({"User":{}})"}; },
       "Error fetching user keys / Error fetching user keys / Error parsing response body: error in response: missing field `Keys` at "
       "line 1 column 10",
       0, 1, false},
      {"request not sent",
       [&](UserKeysTest& t) { passphrases(t), t.sender_->send_failure = no_active_session(); },
       "Error fetching user keys / Error fetching user keys / No active session", 0, 1, false},
      {"read-only storage: the fetched keys are not used",
       [&](UserKeysTest& t) { passphrases(t), service(t), t.features_->files->fail_write = std::string(kUserKeysFile); },
       "Error fetching user keys / Error caching user keys / Error writing file / read-only file system", 0, 1, false},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.setup(*this);
    auto keys = run(get_user_keys(client_));
    if (c.error.empty()) {
      ASSERT_TRUE(keys.has_value()) << chain(keys.error());
      EXPECT_EQ(keys->size(), c.unlocked);
    } else {
      ASSERT_FALSE(keys.has_value());
      std::string got = chain(keys.error());
      if (c.error.find(" / ") == std::string::npos) {
        EXPECT_NE(got.find(c.error), std::string::npos) << got;
      } else {
        EXPECT_EQ(got, c.error);
      }
    }
    EXPECT_EQ(sender_->count("core/v4/users"), c.user_requests);
    if (c.file_written) { EXPECT_EQ(unsealed(kUserKeysFile), kUsersFile); }
    bool wrote_keys = std::find(features_->files->writes.begin(), features_->files->writes.end(),
                                std::string(kUserKeysFile)) != features_->files->writes.end();
    EXPECT_EQ(wrote_keys, c.file_written || (c.user_requests == 1 && c.error.find("Could not decrypt") != std::string::npos));
    // A load never writes the passphrases.
    EXPECT_EQ(std::count(features_->files->writes.begin(), features_->files->writes.end(), std::string(kPassphrasesFile)), 0);
  }
}

TEST_F(UserKeysTest, UnlocksWithTheLaterOfTwoPassphrasesForOneKey) {
  put_sealed(kPassphrasesFile,
             R"([{"key_id":"k1","passphrase":"eHg="},{"key_id":"k1","passphrase":"cDE="}])");  // "xx", then "p1"
  put_sealed(kUserKeysFile, kUsersFile);
  auto keys = run(get_user_keys(client_));
  ASSERT_TRUE(keys.has_value()) << chain(keys.error());
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->front().private_key.view(), "priv:k1");
  EXPECT_EQ(crypto().passphrases_seen, std::vector<std::string>{"k1=p1"});
}

TEST_F(UserKeysTest, CachedPerClientUntilInvalidated) {
  put_sealed(kPassphrasesFile, kPassphrases);
  sender_->answers["core/v4/users"] = {200, std::string(kUsersBody)};
  ASSERT_TRUE(run(get_user_keys(client_)).has_value());
  // Both files gone: the same client object still has its keys.
  features_->files->files.clear();
  auto again = run(get_user_keys(client_));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size(), 2u);
  EXPECT_EQ(crypto().unlock_calls.load(), 1);
  // A new client object (the next command) reads the rewritten file.
  run(client_.cache->invalidate<UserKeysEntry>());
  auto after = run(get_user_keys(client_));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(chain(after.error()), "Error getting key passphrases / Passphrases file not found");
}

TEST_F(UserKeysTest, ConcurrentCallersLoadOnce) {
  put_sealed(kPassphrasesFile, kPassphrases);
  sender_->answers["core/v4/users"] = {200, std::string(kUsersBody)};
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      auto r = rt_->block_on(get_user_keys(client_));
      ok += r.has_value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 2);
  EXPECT_EQ(sender_->count("core/v4/users"), 1u);
  EXPECT_EQ(crypto().unlock_calls.load(), 1);
}

TEST_F(UserKeysTest, RestrictedSessionsTouchNothing) {
  for (AccountType type : {AccountType::PersonalAccessToken, AccountType::AgentSession}) {
    client_.account_type = type;
    put_sealed(kPassphrasesFile, kPassphrases);
    auto keys = run(get_user_keys(client_));
    auto first = run(first_user_key(client_));
    auto locked = run(get_locked_user_keys(client_));
    for (const base::Error* e : {&keys.error(), &first.error(), &locked.error()}) {
      EXPECT_EQ(chain(*e), std::string(kRestrictedUserKeys));
    }
    EXPECT_TRUE(sender_->sent.empty());
    EXPECT_TRUE(features_->files->writes.empty());
    EXPECT_FALSE(run(client_.cache->get<UserKeysEntry>()).has_value());
  }
}

TEST_F(UserKeysTest, FirstUserKeyIsTheFirstThatUnlocked) {
  put_sealed(kPassphrasesFile, R"([{"key_id":"k2","passphrase":"cDI="}])");
  put_sealed(kUserKeysFile, kUsersFile);
  auto first = run(first_user_key(client_));
  ASSERT_TRUE(first.has_value()) << chain(first.error());
  EXPECT_EQ(first->private_key.view(), "priv:k2");

  TearDown();
  SetUp();
  auto missing = run(first_user_key(client_));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(chain(missing.error()), "Error getting user keys / Error getting key passphrases / Passphrases file not found");
}

TEST_F(UserKeysTest, PassphraseMapAndKeyPairMoves) {
  std::vector<KeyPassphrase> list;
  list.push_back({"a", base::SecretBytes::from_string("1")});
  list.push_back({"b", base::SecretBytes::from_string("2")});
  list.push_back({"a", base::SecretBytes::from_string("3")});
  pgp::KeyPassphraseMap map = build_passphrase_map(std::move(list));
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("a").view(), "3");
  EXPECT_EQ(map.at("b").view(), "2");

  auto [priv0, pub0] = move_key_pairs({});
  EXPECT_TRUE(priv0.empty() && pub0.empty());
  std::vector<pgp::UnlockedKeyPair> pairs;
  for (const char* id : {"x", "y", "z"}) {
    pairs.push_back({base::SecretBytes::from_string(std::string("pub-") + id),
                     base::SecretBytes::from_string(std::string("priv-") + id)});
  }
  auto [priv, pub] = move_key_pairs(std::move(pairs));
  ASSERT_EQ(priv.size(), 3u);
  ASSERT_EQ(pub.size(), 3u);
  EXPECT_EQ(priv[2].view(), "priv-z");
  EXPECT_EQ(text(pub[0]), "pub-x");
}

// --- Key passphrases ---

class KeySaltsTest : public ClientTest {};

TEST_F(KeySaltsTest, SetupDerivesFromTheSaltsAndStores) {
  sender_->answers["core/v4/keys/salts"] = {
      200, R"({"KeySalts":[{"ID":"k1","KeySalt":"c2FsdA=="},{"ID":"k2","KeySalt":null}],"Code":1000})"};
  auto done = run(setup_key_passphrases(client_, base::SecretBytes::from_string("pw")));
  ASSERT_TRUE(done.has_value()) << chain(done.error());
  // Exactly the entries of the derived map: the unsalted key has none.
  EXPECT_EQ(unsealed(kPassphrasesFile), R"([{"key_id":"k1","passphrase":"cHcrYzJGc2RBPT0="}])");
}

TEST_F(KeySaltsTest, SetupFailures) {
  struct Case {
    const char* name;
    ScriptedSender::Answer answer;
    bool fail_write;
    std::string error;
  } cases[] = {
      {"401", {401, "{}"}, false, "failed to fetch salts / HTTP Status: 401"},
      {"500", {500, R"({"Code":2001})"}, false, "failed to fetch salts / HTTP Status: 500"},
      {"not the record", {200, R"({"KeySalts":{}})"}, false, "failed to fetch salts / invalid type: map, expected a sequence at line 1 column 12"},
      {"derivation", {200, R"({"KeySalts":[{"ID":"k1","KeySalt":"bad"}]})"}, false,
       "failed to generate passphrases / Failed to get salt for key / Could not decode key salt: x"},
      {"write", {200, R"({"KeySalts":[]})"}, true,
       "failed to store passphrases / failed to store passphrases / Error writing file / read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    sender_->answers["core/v4/keys/salts"] = c.answer;
    if (c.fail_write) features_->files->fail_write = std::string(kPassphrasesFile);
    auto done = run(setup_key_passphrases(client_, base::SecretBytes::from_string("pw")));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(chain(done.error()), c.error);
  }
}

TEST_F(KeySaltsTest, OnePassphraseForEveryLockedKey) {
  put_sealed(kUserKeysFile,
             R"([{"id":"a","private_key":"x","token":null,"signature":null,"primary":true,"active":true},)"
             R"({"id":"b","private_key":"y","token":null,"signature":null,"primary":false,"active":true},)"
             R"({"id":"a","private_key":"z","token":null,"signature":null,"primary":false,"active":true}])");
  base::SecretBytes raw;
  for (std::uint8_t b : {0xff, 0x00, 0xfe}) raw.push_back(b);  // not UTF-8
  auto done = run(store_passphrase_for_all_user_keys(client_, raw.clone()));
  ASSERT_TRUE(done.has_value()) << chain(done.error());
  EXPECT_TRUE(sender_->sent.empty());
  // Read back through the loader: two keys (the duplicate ID collapses), the
  // bytes unchanged.
  auto loaded = run(load_key_passphrases(client_));
  ASSERT_TRUE(loaded.has_value()) << chain(loaded.error());
  ASSERT_EQ(loaded->size(), 2u);
  for (const auto& p : *loaded) EXPECT_TRUE(p.passphrase == raw);

  TearDown();
  SetUp();
  sender_->send_failure = no_active_session();
  auto failed = run(store_passphrase_for_all_user_keys(client_, raw.clone()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(chain(failed.error()),
            "failed to load user keys / Error fetching user keys / No active session");
}

TEST_F(KeySaltsTest, EmptyMapWritesASealedEmptyArray) {
  auto written = run(store_key_passphrases({}, client_));
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(written->empty());
  EXPECT_EQ(features_->files->files.at(std::string(kPassphrasesFile)).size(), 30u);
  EXPECT_EQ(unsealed(kPassphrasesFile), "[]");
}

}  // namespace
}  // namespace kivo
