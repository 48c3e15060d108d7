/*
 * Checks how the keys of a vault, folder or item are packed into invites. For an existing user the
 * keys are encrypted to the invitee and signed by the inviter's address key; for a new user there
 * is only a signature over the address and one key. The fake PGP layer returns readable text in
 * place of ciphertext, so a test can read off recipient, signer and payload. The last tests cover
 * the accept request's JSON and the sealing of share keys under a token key.
 */
#include <gtest/gtest.h>

#include "kivo/crypto/symmetric.h"
#include "kivo/invites/keys.h"
#include "kivo/testing/shares/fakes.h"
#include "kivo/vaults/token_keys.h"

namespace kivo {
namespace {

using namespace testing_support;

// The inviter's address: two keys that open with the user key "priv:u1";
// "k1" comes first in key order and so signs.
Address inviter_address() {
  Address a;
  a.id = "a1";
  a.email = "alice@kivo.test";
  // The keys go in as k2, then k1, so a signer picked by list position would be k2 and the
  // expected texts with "addr:k1" would not match.
  for (const char* id : {"k2", "k1"}) {
    api::Key k;
    k.id = id;
    k.token = "token-for:priv:u1";
    a.keys.push_back(k);
  }
  return a;
}

// Keeps the order of the pairs, which the tests rely on. Rotations are narrowed to 8 bits, so test
// values must stay within 0 to 255.
InviteKeys vault_keys(const std::vector<std::pair<int, std::string>>& keys) {
  InviteKeys::Vault v;
  for (const auto& [rotation, key] : keys) {
    v.share_keys.push_back(ShareKey{base::SecretBytes::from_string(key), static_cast<std::uint8_t>(rotation)});
  }
  return InviteKeys{std::move(v)};
}

// Bad base64 gives a marker text, so the comparison fails with a readable message and no failed
// result is dereferenced.
std::string decoded(const std::string& b64) {
  auto raw = base::base64_decode(b64);
  return raw ? text(*raw) : "<not base64>";
}

class InviteKeysTest : public ShareTest {
 public:
  void SetUp() override {
    ShareTest::SetUp();
    put_user_keys();
  }
  // Two keys are offered, but the expected texts name only "pub:bob-1", the first.
  std::vector<base::Bytes> invitee_keys() { return {bytes("pub:bob-1"), bytes("pub:bob-2")}; }
};

TEST_F(InviteKeysTest, ExistingUserGetsEveryKeyForTheFirstInviteeKeySignedWithTheContext) {
  auto invite = run(create_existing_user_invite(client_, inviter_address(), invitee_keys(), "Bob@kivo.test ",
                                                api::ShareRole{api::ShareRole::Kind::Editor, {}, 0},
                                                vault_keys({{1, "key-one"}, {3, "key-three"}, {2, "key-two"}})));
  ASSERT_TRUE(invite) << chain(invite.error());
  ASSERT_EQ(invite->keys.size(), 3u);
  // The output follows the order of the input, 1, 3, 2, and is not sorted by rotation.
  const char* want[] = {"key-one", "key-three", "key-two"};
  const int rotations[] = {1, 3, 2};
  for (std::size_t i = 0; i < 3; ++i) {
    // The fake's text reads as recipient, signer, payload. For the first key it is
    // "to:pub:bob-1;by:addr:k1;key:key-one".
    EXPECT_EQ(decoded(invite->keys[i].key), std::string("to:pub:bob-1;by:addr:k1;key:") + want[i]);
    EXPECT_EQ(invite->keys[i].key_rotation, rotations[i]);
  }
  for (const auto& c : pgp().contexts_signed) EXPECT_EQ(c, std::optional<std::string>(crypto::kInviteSignatureContext));
  InviteUsersRequest request;
  request.invites.push_back(*invite);
  const std::string json = base::json::to_json(request);
  // The email goes out exactly as given, with its capital letter and trailing space. The role is a
  // string, the vault target is type 1, and unset fields are written as null and not left out.
  const std::string tail = R"(],"Email":"Bob@kivo.test ","TargetType":1,"ShareRoleID":"2","Data":null,)"
                           R"("ItemID":null,"FolderID":null,"ExpirationTime":null}]})";
  // Only the head and the tail are compared, since the encoded keys lie between them.
  EXPECT_EQ(json.rfind(R"({"Invites":[{"Keys":[{"Key":")", 0), 0u) << json;
  EXPECT_EQ(json.substr(json.size() - tail.size()), tail) << json;
}

TEST_F(InviteKeysTest, TargetsGiveTheirTypeAndIdentifier) {
  // The target decides both the type number and which identifier is filled: a folder gives 3 and
  // FolderID, an item gives 2 and ItemID. A folder brings exactly one key, while an item sends all
  // its keys, here two.
  InviteKeys folder{InviteKeys::Folder{"f1", FolderKey{base::SecretBytes::from_string("folder-key"), 4}}};
  auto f = run(create_existing_user_invite(client_, inviter_address(), invitee_keys(), "b@x", api::ShareRole{},
                                           std::move(folder)));
  ASSERT_TRUE(f) << chain(f.error());
  EXPECT_EQ(f->target_type, 3);
  EXPECT_EQ(f->folder_id, std::optional<std::string>("f1"));
  EXPECT_EQ(f->item_id, std::nullopt);
  ASSERT_EQ(f->keys.size(), 1u);
  EXPECT_EQ(f->keys[0].key_rotation, 4);

  InviteKeys::Item item{"i1", {}};
  item.item_keys.push_back({base::SecretBytes::from_string("ik1"), 1});
  item.item_keys.push_back({base::SecretBytes::from_string("ik2"), 2});
  auto i = run(create_existing_user_invite(client_, inviter_address(), invitee_keys(), "b@x", api::ShareRole{},
                                           InviteKeys{std::move(item)}));
  ASSERT_TRUE(i) << chain(i.error());
  EXPECT_EQ(i->target_type, 2);
  EXPECT_EQ(i->item_id, std::optional<std::string>("i1"));
  EXPECT_EQ(i->keys.size(), 2u);
}

TEST_F(InviteKeysTest, ExistingUserFailures) {
  struct Case {
    const char* name;
    std::vector<base::Bytes> invitees;
    int fail_at;
    bool address_opens;
    std::string error;
  };
  // A fail_at of -1 lets each encryption pass. The value 1 counts from zero, so with three vault
  // keys the first is encrypted and the second fails, and the whole invite fails with it.
  const Case cases[] = {
      {"no invitee key", {}, -1, true,
       "Error encrypting share keys for invited user / Error encrypting invite keys / Empty list of invited_keys"},
      {"second key does not encrypt", {bytes("pub:bob")}, 1, true,
       "Error encrypting share keys for invited user / Error encrypting invite keys / Error encrypting invite key / "
       "Could not encrypt and sign data / no room"},
      {"address keys do not open", {bytes("pub:bob")}, -1, false,
       "Error encrypting share keys for invited user / Error opening address keys / Error opening address keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // The user keys open the address keys, so they are put back after the reset; otherwise the
    // cases would stop at an earlier error than the one they expect.
    put_user_keys();
    pgp().fail_encryption_at = c.fail_at;
    Address address = inviter_address();
    // keys[0] is k2, not the signing key k1. One address key that doesn't open is thus enough to
    // fail the invite, even though k1 still would.
    if (!c.address_opens) address.keys[0].token = "token-for:someone else";
    auto invite = run(create_existing_user_invite(client_, address, c.invitees, "b@x", api::ShareRole{},
                                                  vault_keys({{1, "a"}, {2, "b"}, {3, "c"}})));
    ASSERT_FALSE(invite);
    EXPECT_EQ(chain(invite.error()).substr(0, c.error.size()), c.error);
  }
}

TEST_F(InviteKeysTest, NewUserSignsTheAddressAndTheLatestKey) {
  struct Case {
    const char* name;
    InviteKeys keys;
    std::string signed_key;
    std::uint8_t target_type;
  };
  std::vector<Case> cases;
  // The signed key is the one with the highest rotation, wherever it stands in the list: from 1,
  // 3, 2 it is "k-3". When two share the highest rotation, the later one wins, so 3 and 3 give
  // "second".
  cases.push_back({"highest rotation", vault_keys({{1, "k-1"}, {3, "k-3"}, {2, "k-2"}}), "k-3", 1});
  cases.push_back({"the later of equal rotations", vault_keys({{3, "first"}, {3, "second"}}), "second", 1});
  cases.push_back({"a folder signs its own key",
                   InviteKeys{InviteKeys::Folder{"f", FolderKey{base::SecretBytes::from_string("folder"), 1}}},
                   "folder", 3});
  // The loop variable is not const because the keys are moved out of the case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto invite = run(create_new_user_invite(client_, inviter_address(), "new@x.test", api::ShareRole{},
                                             std::move(c.keys)));
    ASSERT_TRUE(invite) << chain(invite.error());
    EXPECT_EQ(decoded(invite->signature), "sig:addr:k1:new@x.test|" + c.signed_key);
    EXPECT_EQ(invite->target_type, c.target_type);
  }
  // A new user has no key to encrypt to, so this body has a Signature where the existing user's
  // has Keys.
  NewUserInvite invite{"n@x", 1, "c2ln", "3", std::nullopt, std::nullopt, std::nullopt};
  InviteNewUsersRequest request;
  request.new_user_invites.push_back(invite);
  EXPECT_EQ(base::json::to_json(request),
            R"({"NewUserInvites":[{"Email":"n@x","TargetType":1,"Signature":"c2ln","ShareRoleID":"3",)"
            R"("ItemID":null,"FolderID":null,"ExpirationTime":null}]})");
}

TEST_F(InviteKeysTest, NewUserFailures) {
  auto none = run(create_new_user_invite(client_, inviter_address(), "n@x", api::ShareRole{}, vault_keys({})));
  ASSERT_FALSE(none);
  EXPECT_EQ(chain(none.error()), "No share keys found");
  // An item without keys fails with its own message, unlike a vault without keys above.
  auto no_item_key = run(create_new_user_invite(client_, inviter_address(), "n@x", api::ShareRole{},
                                                InviteKeys{InviteKeys::Item{"i", {}}}));
  ASSERT_FALSE(no_item_key);
  EXPECT_EQ(chain(no_item_key.error()), "Error getting latest item key / Could not get latest item key");
  Address keyless = inviter_address();
  keyless.keys.clear();
  auto unsigned_invite = run(create_new_user_invite(client_, keyless, "n@x", api::ShareRole{}, vault_keys({{1, "k"}})));
  ASSERT_FALSE(unsigned_invite);
  EXPECT_EQ(chain(unsigned_invite.error()), "No address keys available");
}

TEST(AcceptInviteRequest, EmptyAndFilledBodies) {
  // An empty list must still be written as an array, not dropped.
  EXPECT_EQ(base::json::to_json(AcceptInviteRequest{}), R"({"Keys":[]})");
  EXPECT_EQ(base::json::to_json(AcceptInviteRequest{{{"a2V5", 2}, {"b3Ro", 7}}}),
            R"({"Keys":[{"Key":"a2V5","KeyRotation":2},{"Key":"b3Ro","KeyRotation":7}]})");
}

TEST(SealShareKeysForToken, EachKeyOpensWithTheTokenKeyInOrder) {
  const std::string token_key(32, 't');
  std::vector<ShareKey> keys;
  for (int r = 1; r <= 3; ++r) keys.push_back(ShareKey{base::SecretBytes::from_string("share-key-" + std::to_string(r)), static_cast<std::uint8_t>(r)});
  auto sealed = seal_share_keys_for_token(std::move(keys), bytes(token_key));
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 3u);
  for (int r = 1; r <= 3; ++r) {
    // Rotations start at 1 and positions at 0, so rotation r is expected at r - 1; this checks the
    // order as well as the content.
    const SealedShareKey& s = (*sealed)[r - 1];
    EXPECT_EQ(s.key_rotation, r);
    auto blob = base::base64_decode(s.key);
    ASSERT_TRUE(blob);
    // The tag has to be the one used for sealing, or the blob doesn't open.
    auto plain = decrypt_symmetric(*blob, bytes(token_key), EncryptionTagKind::ShareKey);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->view(), "share-key-" + std::to_string(r));
  }
  std::vector<ShareKey> one;
  one.push_back(ShareKey{base::SecretBytes::from_string("k"), 1});
  // "short" has 5 bytes where the token key above has 32, so sealing the single key fails and the
  // error reaches the caller.
  auto short_key = seal_share_keys_for_token(std::move(one), bytes("short"));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(), "Error encrypting vault key");
  // No keys is not an error: the result is an empty list.
  auto empty = seal_share_keys_for_token({}, bytes(token_key));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace kivo
