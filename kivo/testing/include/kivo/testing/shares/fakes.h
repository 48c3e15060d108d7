// Doubles for the share tests: a sender that answers by path and query, an
// in-memory share-key store, and an OpenPGP provider with a transparent toy
// scheme for share keys:
//
//   "to:<private key>;by:<public key>;key:<plaintext>"
//
// opens with that private key and verifies when that public key is among
// the verification keys ("Error verifying signature" otherwise).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/run.h"
#include "kivo/account/user_keys.h"
#include "kivo/api/organization.h"
#include "kivo/api/share.h"
#include "kivo/host/key_records.h"
#include "kivo/host/storage.h"
#include "kivo/testing/account/fakes.h"

namespace kivo::testing_support {

// Answers keyed by "path", "path?Page=N" or "path?Since=<token>" (the page
// or the token alone when present).
class RoutedSender final : public ScriptedSender {
 public:
  // The first Page or Since parameter in query order decides the key, and all other parameters are
  // ignored, so a page size never has to appear in a scripted answer. A query of PageSize=50,
  // Page=2 on path "p" gives "p?Page=2". The method plays no part, so a GET and a POST on one path
  // share an answer.
  std::string route(const SentRequest& r) const override {
    for (const auto& [k, v] : r.query) {
      if (k == "Page") return r.path + "?Page=" + v;
      if (k == "Since") return r.path + "?Since=" + v;
    }
    return r.path;
  }
};

class MemoryShareKeyStorage final : public ShareKeyStorage {
 public:
  // Tests fill this directly, as in rows["s1"][0] = key. The inner map is ordered, so loaded keys
  // come out by ascending rotation whatever the order they were saved in.
  std::map<std::string, std::map<std::uint8_t, std::string>> rows;  // share -> rotation -> key
  bool fail_load = false, fail_save = false;
  // Both count calls, including those that then fail.
  int loads = 0, saves = 0;

  asio::awaitable<base::Result<std::optional<std::vector<ShareKey>>>> load_share_keys(std::string share_id) override {
    ++loads;
    if (fail_load) co_return base::fail("database is locked");
    auto it = rows.find(share_id);
    // A share without a row gives an empty optional, which is distinct from an empty list: that
    // comes only from a row that holds no rotations.
    if (it == rows.end()) co_return std::optional<std::vector<ShareKey>>{};
    std::vector<ShareKey> out;
    for (const auto& [rotation, key] : it->second) out.push_back(ShareKey{base::SecretBytes::from_string(key), rotation});
    co_return std::optional<std::vector<ShareKey>>(std::move(out));
  }
  // One call is one transaction.
  asio::awaitable<base::Result<void>> save_share_key_sets(std::vector<ShareKeySet> sets) override {
    ++saves;
    // The failure comes before any row is touched, so a failed save leaves the store exactly as it
    // was.
    if (fail_save) co_return base::fail(base::Error("disk full").context("Error saving share key"));
    for (auto& set : sets) {
      // Keys are merged into the row: a rotation already held is overwritten and the others stay.
      // A set without keys creates no row, so a later load still answers with an empty optional.
      for (auto& k : set.keys) rows[set.share_id][k.key_rotation] = std::string(k.key.view());
    }
    co_return base::Result<void>{};
  }
};

class MemoryOrganizationStorage final : public OrganizationPolicyStorage {
 public:
  std::optional<api::OrganizationInfo> policy;
  std::optional<std::string> fail_get, fail_store;  // error texts
  // Counts successful stores only, unlike the save counters of the key storages, which also count
  // failed calls.
  int stores = 0;

  asio::awaitable<base::Result<std::optional<api::OrganizationInfo>>> get_policy() override {
    if (fail_get) co_return base::fail(*fail_get);
    co_return policy;
  }
  asio::awaitable<base::Result<void>> store_policy(const api::OrganizationInfo& info) override {
    if (fail_store) co_return base::fail(*fail_store);
    ++stores;
    policy = info;
    co_return base::Result<void>{};
  }
};

class MemoryFolderKeyStorage final : public FolderKeyStorage {
 public:
  // Keyed by the pair, so the same folder id under two shares has two separate rows.
  std::map<std::pair<std::string, std::string>, std::map<std::uint8_t, std::string>> rows;  // (share, folder)
  bool fail_save = false;
  int loads = 0, saves = 0;

  asio::awaitable<base::Result<std::optional<std::vector<FolderKey>>>> load_folder_keys(
      std::string share_id, std::string folder_id) override {
    ++loads;
    auto it = rows.find({share_id, folder_id});
    if (it == rows.end()) co_return std::optional<std::vector<FolderKey>>{};
    std::vector<FolderKey> out;
    for (const auto& [rotation, key] : it->second) out.push_back(FolderKey{base::SecretBytes::from_string(key), rotation});
    co_return std::optional<std::vector<FolderKey>>(std::move(out));
  }
  asio::awaitable<base::Result<void>> save_folder_keys(std::string share_id, std::string folder_id,
                                                       std::vector<FolderKey> keys) override {
    ++saves;
    if (fail_save) co_return base::fail("disk full");
    // Merges by rotation like the share-key store; an empty key list leaves the folder without a
    // row.
    for (auto& k : keys) rows[{share_id, folder_id}][k.key_rotation] = std::string(k.key.view());
    co_return base::Result<void>{};
  }
};

class MemoryDataStorage final : public DataStorage {
 public:
  // The members keep their concrete types so that tests can reach rows, counters and failure
  // switches, while the getters hand out the same objects through their interfaces.
  std::shared_ptr<MemoryShareKeyStorage> share_keys = std::make_shared<MemoryShareKeyStorage>();
  std::shared_ptr<MemoryFolderKeyStorage> folder_keys = std::make_shared<MemoryFolderKeyStorage>();
  std::shared_ptr<MemoryOrganizationStorage> organization = std::make_shared<MemoryOrganizationStorage>();
  asio::awaitable<std::shared_ptr<ShareKeyStorage>> get_share_key_storage() override { co_return share_keys; }
  asio::awaitable<std::shared_ptr<FolderKeyStorage>> get_folder_key_storage() override { co_return folder_keys; }
  asio::awaitable<std::shared_ptr<CoreEventStorage>> get_core_event_storage() override { co_return nullptr; }
  asio::awaitable<std::shared_ptr<OrganizationPolicyStorage>> get_organization_policy_storage() override {
    co_return organization;
  }
};

class ToyShareKeyPgp final : public ToyPgpBase {
 public:
  std::atomic<int> decrypt_calls{0};
  // Replaced at the start of each decryption, so it shows the latest call only, even when that
  // call failed.
  std::vector<std::string> last_verification_keys;

  std::vector<std::optional<std::string>> contexts_signed;  // of each encrypt-and-sign, in call order
  // The default of -1 matches no call, since indexes start at 0.
  int fail_encryption_at = -1;                              // that call fails (0-based)

  asio::awaitable<base::Result<Bytes>> pgp_encrypt_and_sign(SecretBytes data, Bytes public_key, SecretBytes private_key,
                                                            std::optional<std::string> context) override {
    // Recorded before the failure check, so the failing call is in the list too and its index is
    // size - 1. With fail_encryption_at = 1 the first call (size 1, index 0) passes and the second
    // (size 2, index 1) fails.
    contexts_signed.push_back(context);
    if (static_cast<int>(contexts_signed.size()) - 1 == fail_encryption_at) {
      co_return base::fail(base::Error("no room").context("Could not encrypt and sign data"));
    }
    // The public key's text goes after "to:" and the private key's after "by:", so a test can read
    // from the message which keys were used. Decryption compares "to:" with the private keys'
    // texts, so such a message opens only for a private key spelled like this public key.
    co_return bytes("to:" + text(public_key) + ";by:" + std::string(private_key.view()) + ";key:" +
                    std::string(data.view()));
  }
  // "sig:<private key>:<data>"
  asio::awaitable<base::Result<Bytes>> pgp_sign(SecretBytes data, SecretBytes private_key) override {
    co_return bytes("sig:" + std::string(private_key.view()) + ":" + std::string(data.view()));
  }
  asio::awaitable<base::Result<SecretBytes>> pgp_decrypt_and_verify(Bytes message, std::vector<SecretBytes> private_keys,
                                                                    std::vector<Bytes> public_keys,
                                                                    std::optional<std::string> context) override {
    ++decrypt_calls;
    last_verification_keys.clear();
    for (const auto& k : public_keys) last_verification_keys.push_back(text(k));
    // Share keys are expected to be opened without a signature context; passing one fails the call
    // before the message is looked at.
    if (context) co_return base::fail("unexpected signature context");
    std::string m = text(message);
    auto by = m.find(";by:"), key = m.find(";key:");
    // rfind with position 0 tests the prefix alone, without searching the rest of the message.
    if (m.rfind("to:", 0) != 0 || by == std::string::npos || key == std::string::npos) {
      co_return base::fail(base::Error("malformed message").context("Could not decrypt data"));
    }
    // For "to:priv:u1;by:pub:a;key:k0" the markers are at by = 10 and key = 19: the recipient is 7
    // characters from 3, "priv:u1", and the signer is 5 characters from 14, "pub:a".
    std::string to = m.substr(3, by - 3), signer = m.substr(by + 4, key - by - 4);
    bool opened = false;
    for (const auto& k : private_keys) opened |= std::string(k.view()) == to;
    // Checked before the signature, so a message that has neither a matching key nor a matching
    // signer reports the decryption error.
    if (!opened) co_return base::fail(base::Error("no matching key").context("Could not decrypt data"));
    bool verified = false;
    for (const auto& k : public_keys) verified |= text(k) == signer;
    if (!verified) co_return base::fail("Error verifying signature");
    // Everything after the first ";key:" is plaintext, so the plaintext may itself contain the
    // markers. In the example above it starts at 19 + 5 = 24 and is "k0".
    co_return SecretBytes::from_string(m.substr(key + 5));
  }
};

class ShareFeatures final : public ClientFeatures {
 public:
  std::shared_ptr<MemoryFileSystem> files = std::make_shared<MemoryFileSystem>();
  std::shared_ptr<LocalKeyProvider> keys = std::make_shared<FixedKeyProvider>(local_key());
  std::shared_ptr<pgp::AccountCrypto> crypto = std::make_shared<ToyAccountCrypto>();
  std::shared_ptr<ToyShareKeyPgp> provider = std::make_shared<ToyShareKeyPgp>();
  std::shared_ptr<MemoryDataStorage> storage = std::make_shared<MemoryDataStorage>();
  // Read on each data_storage() call, so a test can switch the failure on or off midway.
  bool storage_fails = false;

  asio::awaitable<base::Result<std::shared_ptr<LocalKeyProvider>>> local_key_provider() override { co_return keys; }
  asio::awaitable<std::shared_ptr<pgp::AccountCrypto>> account_crypto() override { co_return crypto; }
  asio::awaitable<std::shared_ptr<fs::FileSystem>> file_system() override { co_return files; }
  asio::awaitable<std::shared_ptr<pgp::PgpProvider>> pgp_provider() override { co_return provider; }
  asio::awaitable<std::shared_ptr<TelemetryStore>> telemetry_store() override { co_return nullptr; }
  asio::awaitable<base::Result<std::shared_ptr<DataStorage>>> data_storage() override {
    if (storage_fails) co_return base::fail("no database");
    co_return std::static_pointer_cast<DataStorage>(storage);
  }
  // Reports success but removes nothing: files and stored rows stay as they are.
  asio::awaitable<base::Result<void>> clear_local_data() override { co_return base::Result<void>{}; }
};

// One share record of the list answer.
inline std::string share_json(std::string_view id, int target_type = 1, std::string_view extra = "") {
  std::string s = R"({"ShareID":")" + std::string(id) + R"(","AddressID":"a1","VaultID":"v-)" + std::string(id) +
                  R"(","TargetType":)" + std::to_string(target_type) + R"(,"TargetID":"t-)" + std::string(id) +
                  R"(","Owner":true,"Permission":1,"ShareRoleID":"1","CreateTime":1)";
  // The extra text is raw JSON members without a leading comma, such as "Name":1, and lands inside
  // the object just before its closing brace.
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

inline std::string shares_body(const std::vector<std::string>& shares) {
  std::string s = R"({"Code":1000,"Shares":[)";
  for (std::size_t i = 0; i < shares.size(); ++i) s += (i ? "," : "") + shares[i];
  return s + "]}";
}

// A page of share keys; each key is the standard base64 of its text.
inline std::string keys_page(const std::vector<std::pair<int, std::string>>& keys, int total = -1) {
  std::string s = R"({"Code":1000,"ShareKeys":{"Keys":[)";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    s += (i ? "," : "") + std::string(R"({"KeyRotation":)") + std::to_string(keys[i].first) + R"(,"Key":")" +
         base::base64_encode(bytes(keys[i].second)) + R"(","CreateTime":1})";
  }
  // A negative total means the number of keys given. A larger one makes the page look partial: one
  // key with total 2 announces a second key still to come, which a test can script under
  // "?Page=N".
  return s + R"(],"Total":)" + std::to_string(total < 0 ? static_cast<int>(keys.size()) : total) + "}}";
}

class ShareTest : public testing::Test, public base::testing::RuntimeFixture {
 public:
  void SetUp() override {
    rt_ = std::move(*base::Runtime::build(4, 4));
    reset();
  }
  // A fresh client: new features, sender and cache.
  void reset() {
    // Stored rows, scripted answers and counters all go with the old objects, so set them up again
    // after a reset. The runtime is kept.
    features_ = std::make_shared<ShareFeatures>();
    sender_ = std::make_shared<RoutedSender>();
    client_ = scripted_client(features_, sender_);
  }
  void TearDown() override { rt_->shutdown(); }
  // The user keys ("pub:u1", "priv:u1") straight into the client's cache.
  void put_user_keys() {
    std::vector<pgp::UnlockedKeyPair> keys;
    // The public key comes first in the pair, then the private one. Call this after reset(), which
    // replaces the client and the cache these keys are put in.
    keys.push_back({base::SecretBytes::from_string("pub:u1"), base::SecretBytes::from_string("priv:u1")});
    run(client_.cache->insert<UserKeysEntry>(UserKeyList(std::move(keys))));
  }
  // The reference belongs to the current features object; fetch it anew after reset().
  MemoryShareKeyStorage& stored() { return *features_->storage->share_keys; }
  ToyShareKeyPgp& pgp() { return *features_->provider; }

  std::shared_ptr<ShareFeatures> features_;
  std::shared_ptr<RoutedSender> sender_;
  KivoClient client_;
};

}  // namespace kivo::testing_support
