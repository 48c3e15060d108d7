/*
 * Exercises the opening of share keys, and the choice of the newest one, against scripted service
 * answers, a fake OpenPGP backend and a fake key store. OpenPGP messages are plain strings naming
 * recipient, signer and key, so a test picks a failure by its wording, while token blobs are
 * really sealed with encrypt_symmetric. Opened keys can come from stored rows, from the encrypted
 * list in the client's cache or from the service, and the tests tell these apart by counting
 * requests, decryptions and saves. A copied client with a new cache stands for a later run: it
 * still shares the store but has lost the cached list.
 */
#include "kivo/shares/open_key.h"

#include <gtest/gtest.h>

#include "kivo/account/address.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/shares/keys.h"
#include "kivo/shares/list.h"
#include "kivo/testing/shares/fakes.h"

namespace kivo {
namespace {

using namespace testing_support;

// Answers are keyed by route with the query included, whereas the request counts below use the
// bare path without "?Page=0".
constexpr std::string_view kKeys = "kivo/v1/share/S/key?Page=0";

// A share key for the user, signed by `signer` (the user key "pub:u1" by default).
std::string to_user(std::string_view key, std::string_view signer = "pub:u1") {
  // The recipient is fixed to the user's private key and only the signer varies, so a changed
  // signer tests the signature check alone. A wrong recipient has to be written out by hand, as
  // the "priv:bob" case does.
  return "to:priv:u1;by:" + std::string(signer) + ";key:" + std::string(key);
}

// The same bytes seal the blobs in sealed_for_token and come out of fixed_token_loader; the two
// must stay equal or no token session here could open its keys.
base::SecretBytes token_key() {
  base::SecretBytes k(32);
  for (auto& b : k.mutable_span()) b = 0x42;
  return k;
}

std::string sealed_for_token(std::string_view key) {
  auto blob = encrypt_symmetric(bytes(key), token_key().span(), EncryptionTagKind::ShareKey);
  return text(*blob);
}

// The counter is captured as a pointer and travels with every copy of the client, so it must
// outlive them all. It goes up when the coroutine runs, that is once per actual load and not when
// the loader is assigned.
TokenKeyLoader fixed_token_loader(int* calls = nullptr) {
  return [calls](const KivoClient&) -> asio::awaitable<base::Result<base::SecretBytes>> {
    if (calls) ++*calls;
    co_return token_key();
  };
}

class OpenShareKeyTest : public ShareTest {
 public:
  // Share S (optionally given to group g1) with the keys given, in that order.
  void serve(const std::vector<std::pair<int, std::string>>& keys, std::string_view share_extra = "") {
    // share_extra is raw JSON spliced into the share, for example "GroupID":"g1". With it the
    // opening takes the group path, without it the path for the user's own shares.
    sender_->answers["kivo/v1/share"] = {200, shares_body({share_json("S", 1, share_extra)})};
    sender_->answers[std::string(kKeys)] = {200, keys_page(keys)};
  }
  // The member's address a1 (its key opens with the user key) and group g1
  // whose address publishes "grp-pub".
  void serve_group(std::string_view group_pub = "grp-pub") {
    // The address goes straight into the client's cache, so no answer for an address request is
    // scripted. A test that swaps the cache after this call loses the address.
    std::vector<Address> addresses;
    Address a;
    a.id = "a1";
    a.email = "alice@x";
    api::Key key;
    key.id = "ak1";
    key.private_key = "locked";
    key.token = "token-for:priv:u1";
    a.keys.push_back(key);
    addresses.push_back(a);
    run(client_.cache->insert<AddressesEntry>(addresses));
    // Group g0 has no Address at all, which one refusal case relies on; g1 is the usable group.
    sender_->answers["core/v4/groups"] = {
        200, R"({"Groups":[{"ID":"g0","Name":"no address","Permissions":0,"CreateTime":0,"Flags":0,"GroupVisibility":0,"MemberVisibility":0,"Description":""},)"
             R"({"ID":"g1","Name":"team","Address":{"ID":"ga","Email":"team@x","Keys":[]},"Permissions":0,"CreateTime":0,"Flags":0,"GroupVisibility":0,"MemberVisibility":0,"Description":""}]})"};
    // The primary key is listed second on purpose: a test that expects it first then proves that
    // the keys are reordered by the Primary flag and not taken as served.
    sender_->answers["core/v4/keys/all"] = {
        200, R"({"Address":{"Keys":[{"PublicKey":"ARMOR:other","Primary":0},{"PublicKey":"ARMOR:)" +
                 std::string(group_pub) + R"(","Primary":1}]}})"};
  }
};

TEST_F(OpenShareKeyTest, OwnShareOpensWithTheUserKeysAndIsStored) {
  put_user_keys();
  // Rotations are served as 1, 3, 2 so that the service's order and the ascending order of the
  // store differ. Index 1 is rotation 3 on the first opening but would be rotation 2 when read
  // from the store.
  serve({{1, to_user("one")}, {3, to_user("three")}, {2, to_user("two")}});
  auto keys = run(open_share_keys(client_, "S", false));
  ASSERT_TRUE(keys) << chain(keys.error());
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_EQ((*keys)[1].key.view(), "three");  // the service's order
  EXPECT_EQ((*keys)[1].key_rotation, 3);
  EXPECT_EQ(pgp().last_verification_keys, std::vector<std::string>{"pub:u1"});
  EXPECT_EQ(stored().rows["S"], (std::map<std::uint8_t, std::string>{{1, "one"}, {2, "two"}, {3, "three"}}));

  // A new client object (the next run) is served from the database alone.
  KivoClient next = client_;
  // Without a new cache the second opening could be served from the cached list, and the missing
  // requests would prove nothing about the database.
  next.cache = new_cache();
  std::size_t before = sender_->sent.size();
  int decrypts = pgp().decrypt_calls;
  auto again = run(open_share_keys(next, "S", false));
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 3u);
  EXPECT_EQ((*again)[0].key_rotation, 1);  // ascending, as stored
  EXPECT_EQ(sender_->sent.size(), before);
  EXPECT_EQ(pgp().decrypt_calls, decrypts);
}

// Every way a single key fails to open, with the whole chain the caller sees.
struct OpenFailureCase {
  const char* name;
  // Gets the fixture as an argument because the table is built before any case runs; the loop
  // calls it after the reset, so each case scripts its own answers from a fresh state.
  std::function<void(OpenShareKeyTest&)> setup;
  AccountType account = AccountType::User;
  // The full chain, outermost context first. It is compared as a whole, so a changed or added
  // context anywhere on the path shows up here.
  std::string error;
};

TEST_F(OpenShareKeyTest, RefusalsNameTheirPath) {
  const OpenFailureCase cases[] = {
      {"signature by a key that is not a user key",
       [](OpenShareKeyTest& t) { t.put_user_keys(), t.serve({{1, to_user("k", "pub:mallory")}}); }, AccountType::User,
       "Error opening share key / Error opening ShareKey for Share / failed to open ShareKey / Error verifying signature"},
      {"message for another key",
       [](OpenShareKeyTest& t) { t.put_user_keys(), t.serve({{1, "to:priv:bob;by:pub:u1;key:k"}}); }, AccountType::User,
       "Error opening share key / Error opening ShareKey for Share / failed to open ShareKey / Could not decrypt data / "
       "no matching key"},
      {"group key signed by another key than the group address's",
       [](OpenShareKeyTest& t) {
         // The user's own key is a valid signer for an own share, but on the group path only the
         // keys published for the group's address count, so the same signature is refused.
         t.put_user_keys(), t.serve_group("grp-pub");
         t.serve({{1, "to:addr:ak1;by:pub:u1;key:k"}}, R"("GroupID":"g1")");
       },
       AccountType::User,
       "Error opening share key / Error opening ShareKey for Share via Group / failed to open ShareKey / Error verifying "
       "signature"},
      {"group listed without an address",
       [](OpenShareKeyTest& t) {
         // g0 is found in the list but has no address to fetch keys for, and this gives the same
         // error as a group that is not listed.
         t.put_user_keys(), t.serve_group();
         t.serve({{1, "to:addr:ak1;by:grp-pub;key:k"}}, R"("GroupID":"g0")");
       },
       AccountType::User, "Error opening share key / Error opening ShareKey for Share via Group / Could not find invited group"},
      {"group ID differing in letter case",
       [](OpenShareKeyTest& t) {
         // "G1" against the listed "g1": IDs are compared exactly, so this counts as an unknown
         // group.
         t.put_user_keys(), t.serve_group();
         t.serve({{1, "to:addr:ak1;by:grp-pub;key:k"}}, R"("GroupID":"G1")");
       },
       AccountType::User, "Error opening share key / Error opening ShareKey for Share via Group / Could not find invited group"},
      {"address of the share unknown",
       [](OpenShareKeyTest& t) {
         // The group ID is valid here and only AddressID "zz" is wrong, as the cache holds just
         // a1. The key "x" is not even a well-formed message, yet the chain names the address, so
         // the lookup fails before any key is opened.
         t.put_user_keys(), t.serve_group();
         t.sender_->answers["kivo/v1/share"] = {
             200, shares_body({R"({"ShareID":"S","AddressID":"zz","VaultID":"v","TargetType":1,"TargetID":"t","Owner":false,"Permission":1,"ShareRoleID":"2","CreateTime":1,"GroupID":"g1"})"})};
         t.sender_->answers[std::string(kKeys)] = {200, keys_page({{1, "x"}})};
       },
       AccountType::User,
       "Error opening share key / Error opening ShareKey for Share via Group / Failed to get address / Address not found"},
      {"group share in a token session goes to the group path",
       [](OpenShareKeyTest& t) {
         // No user keys are put in place: the refusal comes from the kind of session. The cached
         // address is still found, so the chain gets as far as opening the address keys.
         t.serve_group();
         t.serve({{1, "to:addr:ak1;by:grp-pub;key:k"}}, R"("GroupID":"g1")");
       },
       AccountType::PersonalAccessToken,
       "Error opening share key / Error opening ShareKey for Share via Group / Failed to open address keys / Error getting "
       "user keys / Personal access tokens and agent sessions cannot perform user key operations"},
      {"token session, blob altered",
       [](OpenShareKeyTest& t) {
         // One flipped bit is enough, since the decryption authenticates the blob and returns an
         // error instead of altered key bytes.
         std::string blob = sealed_for_token("k");
         blob[20] ^= 1;
         t.serve({{1, blob}});
       },
       AccountType::PersonalAccessToken,
       "Error opening share key / Error opening ShareKey for Share / Error decrypting share key with personal access token "
       "key: Error"},
      {"token session, blob shorter than nonce and tag", [](OpenShareKeyTest& t) { t.serve({{1, "short"}}); },
       AccountType::PersonalAccessToken,
       "Error opening share key / Error opening ShareKey for Share / Error decrypting share key with personal access token "
       "key: Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the account type, the loader and the setup, so that nothing from the
    // previous case reaches this one, above all rows that would break the empty-store check below.
    reset();
    client_.account_type = c.account;
    client_.token_key = fixed_token_loader();
    c.setup(*this);
    auto keys = run(open_share_keys(client_, "S", false));
    ASSERT_FALSE(keys);
    EXPECT_EQ(chain(keys.error()), c.error);
    EXPECT_TRUE(stored().rows.empty());
  }
}

TEST_F(OpenShareKeyTest, GroupShareOpensWithTheMemberAddressAndTheGroupKeys) {
  put_user_keys();
  serve_group();
  // Rotations 0 and 255 are the two ends of the std::uint8_t range, so a signed or narrowed
  // conversion would show.
  serve({{0, "to:addr:ak1;by:grp-pub;key:zero"}, {255, "to:addr:ak1;by:grp-pub;key:last"}}, R"("GroupID":"g1")");
  auto keys = run(open_share_keys(client_, "S", false));
  ASSERT_TRUE(keys) << chain(keys.error());
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[1].key_rotation, 255);
  EXPECT_EQ((*keys)[1].key.view(), "last");
  // Primary key first.
  EXPECT_EQ(pgp().last_verification_keys, (std::vector<std::string>{"grp-pub", "other"}));
  ASSERT_FALSE(sender_->sent.empty());
  // Guards the loop: if the request were never sent, the query check inside would not run and the
  // test would pass without having checked anything.
  bool asked = false;
  for (const auto& r : sender_->sent) {
    if (r.path == "core/v4/keys/all") {
      asked = true;
      EXPECT_EQ(r.query, (std::vector<std::pair<std::string, std::string>>{{"Email", "team@x"}, {"InternalOnly", "0"}}));
    }
  }
  EXPECT_TRUE(asked);
}

TEST_F(OpenShareKeyTest, TokenSessionOpensWithTheTokenKey) {
  // An agent session takes the same token-key path as a personal access token, which the other
  // token tests use.
  client_.account_type = AccountType::AgentSession;
  serve({{2, sealed_for_token("token-opened")}});
  int loads = 0;
  client_.token_key = fixed_token_loader(&loads);
  auto key = run(open_share_key_for_rotation(client_, "S", 2));
  ASSERT_TRUE(key) << chain(key.error());
  EXPECT_EQ(key->key.view(), "token-opened");
  EXPECT_EQ(loads, 1);
  // Stored now: the next opening needs no token key.
  KivoClient next = client_;
  next.cache = new_cache();
  auto again = run(open_share_key_for_rotation(next, "S", 2));
  ASSERT_TRUE(again);
  EXPECT_EQ(loads, 1);
}

TEST_F(OpenShareKeyTest, TokenKeyThatCannotBeLoaded) {
  client_.account_type = AccountType::PersonalAccessToken;
  serve({{2, sealed_for_token("k")}});
  // The loader adds its own context to the error, and the opening puts "Error getting local
  // personal access token key" in front of it, so both show in the chain.
  client_.token_key = [](const KivoClient&) -> asio::awaitable<base::Result<base::SecretBytes>> {
    co_return base::fail(base::Error("no such file").context("Error loading personal access token key"));
  };
  auto key = run(open_share_keys(client_, "S", false));
  ASSERT_FALSE(key);
  EXPECT_EQ(chain(key.error()),
            "Error opening share key / Error opening ShareKey for Share / Error getting local personal access token key / "
            "Error loading personal access token key / no such file");
}

TEST_F(OpenShareKeyTest, StoredRotationsAreTakenWithoutDecrypting) {
  put_user_keys();
  // The stored texts differ from the served ones ("one-stored" against "one"), so the result shows
  // which source each rotation came from, and an overwritten row would be noticed.
  stored().rows["S"] = {{1, "one-stored"}, {2, "two-stored"}};
  serve({{1, to_user("one")}, {2, to_user("two")}, {3, to_user("three")}});

  // Rotation 3 is missing from the database: a second opening with the
  // stored set skipped fetches all three, decrypts only 3 and stores them.
  auto key = run(open_share_key_for_rotation(client_, "S", 3));
  ASSERT_TRUE(key) << chain(key.error());
  EXPECT_EQ(key->key.view(), "three");
  EXPECT_EQ(pgp().decrypt_calls, 1);
  EXPECT_EQ(stored().rows["S"],
            (std::map<std::uint8_t, std::string>{{1, "one-stored"}, {2, "two-stored"}, {3, "three"}}));

  // A stored rotation: no request at all.
  std::size_t before = sender_->sent.size();
  auto two = run(open_share_key_for_rotation(client_, "S", 2));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->key.view(), "two-stored");
  EXPECT_EQ(sender_->sent.size(), before);
}

TEST_F(OpenShareKeyTest, RotationNowhereAfterTwoAttempts) {
  put_user_keys();
  serve({{1, to_user("one")}});
  // The first attempt opens and saves rotation 1, does not find 9 and tries once more; the second
  // finds no 9 either. Hence two saves but a single request for the list.
  auto key = run(open_share_key_for_rotation(client_, "S", 9));
  ASSERT_FALSE(key);
  EXPECT_EQ(chain(key.error()), "Could not find share key for rotation");
  // The encrypted list came from the client's cache the second time.
  EXPECT_EQ(sender_->count("kivo/v1/share/S/key"), 1u);
  EXPECT_EQ(stored().saves, 2);
}

TEST_F(OpenShareKeyTest, DatabaseProblemsNeverFailTheOpening) {
  struct Case {
    const char* name;
    // Each case sets exactly one flag, so a failure points to one stage: getting the storage,
    // reading from it or writing to it.
    bool storage_fails, load_fails, save_fails;
  };
  const Case cases[] = {{"no data storage", true, false, false},
                        {"read fails", false, true, false},
                        {"store fails", false, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    put_user_keys();
    features_->storage_fails = c.storage_fails;
    stored().fail_load = c.load_fails;
    stored().fail_save = c.save_fails;
    // When only saving fails, reading still works, and a row here would be returned as "stored"
    // instead of "fresh". In the other two cases the row is a trap that must not show up in the
    // result.
    if (!c.save_fails) stored().rows["S"] = {{1, "stored"}};  // unreachable, so not used
    serve({{1, to_user("fresh")}});
    auto keys = run(open_share_keys(client_, "S", false));
    ASSERT_TRUE(keys) << chain(keys.error());
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ((*keys)[0].key.view(), "fresh");
  }
}

TEST_F(OpenShareKeyTest, ShareLookupFailureComesAfterTheKeys) {
  put_user_keys();
  sender_->answers[std::string(kKeys)] = {200, keys_page({{1, to_user("one")}})};
  // Only another share is listed, so the lookup of S fails after its encrypted keys have already
  // been fetched and cached.
  sender_->answers["kivo/v1/share"] = {200, shares_body({share_json("OTHER")})};
  auto keys = run(open_share_keys(client_, "S", false));
  ASSERT_FALSE(keys);
  EXPECT_EQ(chain(keys.error()), "Error getting share / Share with id S not found");
  // A retry finds the encrypted keys in the client's cache.
  sender_->answers["kivo/v1/share"] = {200, shares_body({share_json("S")})};
  ASSERT_TRUE(run(open_share_keys(client_, "S", false)));
  EXPECT_EQ(sender_->count("kivo/v1/share/S/key"), 1u);
}

TEST_F(OpenShareKeyTest, EmptyKeyListStillLooksUpTheShare) {
  // No user keys are set up, as an empty list leaves nothing to decrypt. The result is a success
  // with no keys, not an error.
  serve({});
  auto keys = run(open_share_keys(client_, "S", false));
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());
  EXPECT_EQ(sender_->count("kivo/v1/share"), 1u);
  EXPECT_TRUE(stored().rows.empty());
}

TEST_F(OpenShareKeyTest, SecondOfThreeFailsAndNothingIsStored) {
  put_user_keys();
  // Only rotation 2 has a foreign signer. Rotation 1 opens before it, which is what makes the save
  // count below meaningful.
  serve({{1, to_user("one")}, {2, to_user("two", "pub:x")}, {3, to_user("three")}});
  auto keys = run(open_share_keys(client_, "S", false));
  ASSERT_FALSE(keys);
  EXPECT_EQ(pgp().decrypt_calls, 2);  // the third is never tried
  // Saving waits until the whole list has opened, so rotation 1, though already decrypted, is not
  // left behind as a partial set.
  EXPECT_EQ(stored().saves, 0);
}

TEST(LatestKeyRotation, HighestWins) {
  std::vector<ShareKey> keys;
  EXPECT_FALSE(newest_share_key(keys));
  // The keys stay empty since only rotations are compared. The order 3, 7, 5 puts the highest in
  // the middle, so picking the first or the last element would fail.
  keys.push_back(ShareKey{{}, 3});
  keys.push_back(ShareKey{{}, 7});
  keys.push_back(ShareKey{{}, 5});
  EXPECT_EQ((*newest_share_key(keys))->key_rotation, 7);
}

TEST(LatestShareKey, LaterOfEqualRotationsWinsEmptyFails) {
  std::vector<ShareKey> keys;
  // Rotation 3 appears twice, as 'b' and 'd', and the later one must win; a strict greater-than
  // comparison from the front would keep 'b'. Only the first element names std::pair: it fixes the
  // list's element type and the other braces convert to it.
  for (auto [rotation, c] : {std::pair{1, 'a'}, {3, 'b'}, {2, 'c'}, {3, 'd'}}) {
    keys.push_back(ShareKey{base::SecretBytes::from_string(std::string(1, c)), static_cast<std::uint8_t>(rotation)});
  }
  auto latest = newest_share_key(keys);
  ASSERT_TRUE(latest);
  EXPECT_EQ((*latest)->key.view(), "d");
  EXPECT_EQ(chain(newest_share_key({}).error()), "No latest ShareKey");
}

}  // namespace
}  // namespace kivo
