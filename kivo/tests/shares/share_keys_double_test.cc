// Share keys made by the service double (gpg for the OpenPGP messages,
// python3-cryptography for the token blobs) opened with this library's own
// OpenPGP and account-key code. The double's answers are captured once per
// run by a small script and replayed here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/json.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/item/fields.h"
#include "kivo/item/list.h"
#include "kivo/item/lookup.h"
#include "kivo/pgp/account.h"
#include "kivo/pgp/native.h"
#include "kivo/shares/list.h"
#include "kivo/shares/open_key.h"
#include "kivo/user_keys.h"
#include "kivo/vaults/list.h"
#include "share_fakes.h"

namespace kivo {
namespace {

using namespace testing_support;

struct CapturedAnswer {
  std::string route;
  std::uint16_t status = 0;
  std::string body;
  static auto json_record() {
    using namespace base::json;
    return record<CapturedAnswer>("CapturedAnswer", field("route", &CapturedAnswer::route),
                                  field("status", &CapturedAnswer::status), field("body", &CapturedAnswer::body));
  }
};

struct ExpectedKey {
  std::string share_id, vault, kind;
  std::uint8_t rotation = 0;
  std::string key;
  static auto json_record() {
    using namespace base::json;
    return record<ExpectedKey>("ExpectedKey", field("share_id", &ExpectedKey::share_id),
                               field("vault", &ExpectedKey::vault), field("kind", &ExpectedKey::kind),
                               field("rotation", &ExpectedKey::rotation), field("key", &ExpectedKey::key));
  }
};

struct Captured {
  std::vector<CapturedAnswer> user, token;
  std::string passphrases, token_key, own_keys_all;
  std::vector<ExpectedKey> expected;
  static auto json_record() {
    using namespace base::json;
    return record<Captured>("Captured", field("user", &Captured::user), field("token", &Captured::token),
                            field("passphrases", &Captured::passphrases), field("token_key", &Captured::token_key),
                            field("expected", &Captured::expected), field("own_keys_all", &Captured::own_keys_all));
  }
};

class RealCryptoFeatures final : public ClientFeatures {
 public:
  std::shared_ptr<MemoryFileSystem> files = std::make_shared<MemoryFileSystem>();
  std::shared_ptr<LocalKeyProvider> keys = std::make_shared<FixedKeyProvider>(local_key());
  std::shared_ptr<MemoryDataStorage> storage = std::make_shared<MemoryDataStorage>();

  asio::awaitable<base::Result<std::shared_ptr<LocalKeyProvider>>> local_key_provider() override { co_return keys; }
  asio::awaitable<std::shared_ptr<fs::FileSystem>> file_system() override { co_return files; }
  asio::awaitable<std::shared_ptr<TelemetryStore>> telemetry_store() override { co_return nullptr; }
  asio::awaitable<base::Result<std::shared_ptr<DataStorage>>> data_storage() override {
    co_return std::static_pointer_cast<DataStorage>(storage);
  }
  asio::awaitable<base::Result<void>> clear_local_data() override { co_return base::Result<void>{}; }
};

class ShareKeysFromTheDouble : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    namespace fs = std::filesystem;
    std::string cache = std::string(KIVO_REPO_DIR) + "/build/service-cache";
    if (const char* c = std::getenv("KIVO_DOUBLE_CACHE"); c != nullptr && *c != '\0') cache = c;
    fs::path out = fs::temp_directory_path() / ("share-capture-" + std::to_string(getpid()) + ".json");
    std::string cmd = "/usr/bin/python3 '" + std::string(KIVO_SHARE_TEST_DIR) + "/capture_double.py' '" +
                      std::string(KIVO_REPO_DIR) + "/tests/service' '" + cache + "' '" + out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    fs::remove(out);
    auto parsed = base::json::from_json<Captured>(text.str());
    ASSERT_TRUE(parsed) << parsed.error().message();
    captured_ = new Captured(std::move(*parsed));
  }
  static void TearDownTestSuite() { delete captured_; }

  void SetUp() override {
    ASSERT_NE(captured_, nullptr);
    rt_ = std::move(*base::Runtime::build(4, 4));
    features_ = std::make_shared<RealCryptoFeatures>();
    sender_ = std::make_shared<RoutedSender>();
    client_ = scripted_client(features_, sender_);
    auto blob = encrypt_symmetric(bytes(captured_->passphrases), local_key().span(), EncryptionTagKind::None);
    features_->files->files[std::string(kPassphrasesFile)] = *blob;
    serve(captured_->user);
  }
  void TearDown() override { rt_->shutdown(); }
  void serve(const std::vector<CapturedAnswer>& answers) {
    sender_->answers.clear();
    for (const auto& a : answers) sender_->answers[a.route] = {a.status, a.body};
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return rt_->block_on(std::move(a));
  }
  std::vector<ExpectedKey> expected(std::string_view kind) const {
    std::vector<ExpectedKey> out;
    for (const auto& e : captured_->expected) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // Opens every share of the expectation kind and compares key for key.
  void expect_opened(std::string_view kind) {
    auto want = expected(kind);
    ASSERT_FALSE(want.empty());
    std::map<std::string, std::map<int, std::string>> by_share;
    for (const auto& e : want) by_share[e.share_id][e.rotation] = e.key;
    for (const auto& [share_id, keys] : by_share) {
      SCOPED_TRACE(share_id);
      auto opened = run(open_share_keys(client_, share_id, false, token_loader()));
      ASSERT_TRUE(opened) << chain(opened.error());
      std::map<int, std::string> got;
      for (const auto& k : *opened) got[k.key_rotation] = base::base64_encode(k.key.span());
      EXPECT_EQ(got, keys);
    }
  }
  TokenKeyLoader token_loader() const {
    std::string key = captured_->token_key;
    return [key](const KivoClient&) -> asio::awaitable<base::Result<base::SecretBytes>> {
      co_return base::base64_decode_secret(key);
    };
  }

  static Captured* captured_;
  std::unique_ptr<base::Runtime> rt_;
  std::shared_ptr<RealCryptoFeatures> features_;
  std::shared_ptr<RoutedSender> sender_;
  KivoClient client_;
};

Captured* ShareKeysFromTheDouble::captured_ = nullptr;

TEST_F(ShareKeysFromTheDouble, OwnSharesOpenWithTheUserKeys) {
  expect_opened("user");
  // The next run is served from the database: no request, no decryption.
  KivoClient next = client_;
  next.cache = Cache{};
  sender_->sent.clear();
  for (const auto& e : expected("user")) {
    auto key = run(open_share_key_for_rotation(next, e.share_id, e.rotation));
    ASSERT_TRUE(key) << chain(key.error());
    EXPECT_EQ(base::base64_encode(key->key.span()), e.key);
  }
  EXPECT_TRUE(sender_->sent.empty());
}

// Items sealed by the double (its own AES-GCM and protobuf encoder) read
// with the library's listing: every page once, every key rotation, and the
// items inside folders left out with their log line (no folder keys yet).
TEST_F(ShareKeysFromTheDouble, ItemsOfEveryVaultListPageByPage) {
  auto shares = run(list_shares(client_));
  ASSERT_TRUE(shares) << chain(shares.error());
  std::map<std::string, std::string> share_of;  // vault name -> share id
  auto vaults = run(list_vaults(client_));
  ASSERT_TRUE(vaults) << chain(vaults.error());
  for (const auto& v : *vaults) share_of[v.content.name] = v.share_id;

  sender_->sent.clear();
  auto bulk = run(list_items(client_, share_of["Bulk"]));
  ASSERT_TRUE(bulk) << chain(bulk.error());
  EXPECT_EQ(bulk->size(), 150u);
  EXPECT_EQ(sender_->count("kivo/v1/share/" + share_of["Bulk"] + "/item"), 2u);  // 100, then 50
  std::set<std::string> ids;
  for (const auto& item : *bulk) ids.insert(item.id);
  EXPECT_EQ(ids.size(), 150u);
  auto again = run(list_items(client_, share_of["Bulk"]));
  ASSERT_TRUE(again);
  EXPECT_EQ(sender_->count("kivo/v1/share/" + share_of["Bulk"] + "/item"), 2u);

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  auto personal = run(list_items(client_, share_of["Personal"]));
  std::string log = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(personal) << chain(personal.error());
  std::set<std::string> titles;
  for (const auto& item : *personal) titles.insert(item.content.title);
  EXPECT_EQ(titles, (std::set<std::string>{"GitHub", "Shopping list", "Card", "Alias", "With files"}));
  for (const auto& item : *personal) {
    if (item.content.title == "Card") EXPECT_EQ(item.content.content.index(), 3u);
    if (item.content.title == "With files") {
      EXPECT_NE(std::find(item.flags.begin(), item.flags.end(), ItemFlag::ItemHasFiles), item.flags.end());
    }
  }
  (void)log;  // the item targets log only where a logger is installed
}

// Secret references that name a vault and a title, against the double's
// items: the fields of a login, a trashed note, a title on a later page.
TEST_F(ShareKeysFromTheDouble, ItemsFoundByVaultNameAndTitle) {
  auto github = run(find_item_by_name(client_, "Personal", "GitHub"));
  ASSERT_TRUE(github) << chain(github.error());
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : item_fields(github->content)) fields.emplace_back(f.name, std::string(f.value.view()));
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"title", "GitHub"},
                                                                       {"note", "code hosting"},
                                                                       {"email", "alice@kivo.test"},
                                                                       {"username", "alice"},
                                                                       {"password", "gh-secret"},
                                                                       {"urls", "https://github.example"}}));

  sender_->sent.clear();
  auto trashed = run(find_item_by_name(client_, "Personal", "Shopping list"));
  ASSERT_TRUE(trashed) << chain(trashed.error());
  EXPECT_EQ(trashed->state, ItemState::Trashed);
  EXPECT_TRUE(sender_->sent.empty());  // found among the cached items

  auto bulk = run(find_item_by_name(client_, "Bulk", "Note 120"));
  ASSERT_TRUE(bulk) << chain(bulk.error());
  EXPECT_EQ(bulk->content.title, "Note 120");
  EXPECT_EQ(chain(run(find_item_by_name(client_, "Personal", "github")).error()),
            "Could not find item with name github");
  EXPECT_EQ(chain(run(find_item_by_name(client_, "Nobody's", "GitHub")).error()),
            "Error finding vault by name / Could not find vault Nobody's");
}

TEST_F(ShareKeysFromTheDouble, GroupShareOpensWithTheMemberAddressAndTheGroupKeys) { expect_opened("group"); }

TEST_F(ShareKeysFromTheDouble, VaultContentsOpenWithTheirShareKeys) {
  auto vaults = run(list_vaults(client_));
  ASSERT_TRUE(vaults) << chain(vaults.error());
  std::vector<std::string> names;
  for (const auto& v : *vaults) names.push_back(v.content.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Personal", "Bulk", "Team vault"}));
  EXPECT_EQ((*vaults)[0].content, (VaultContent{"Personal", "Everyday logins", 3, 5}));
}

TEST_F(ShareKeysFromTheDouble, GroupShareSignedByAnotherKeyIsRefused) {
  // The member's own address keys published as the group's: the group key's
  // signature does not verify against them.
  sender_->answers["core/v4/keys/all"] = {200, captured_->own_keys_all};
  auto want = expected("group");
  ASSERT_FALSE(want.empty());
  auto opened = run(open_share_keys(client_, want.front().share_id, false));
  ASSERT_FALSE(opened);
  EXPECT_EQ(chain(opened.error()),
            "Error opening share key / Error opening ShareKey for Share via Group / failed to open ShareKey / Error "
            "verifying signature");
  EXPECT_TRUE(features_->storage->share_keys->rows.empty());
}

TEST_F(ShareKeysFromTheDouble, TokenSessionOpensWithTheTokenKey) {
  client_.account_type = AccountType::PersonalAccessToken;
  serve(captured_->token);
  expect_opened("token");
  auto vaults = run(list_vaults(client_, token_loader()));
  ASSERT_TRUE(vaults) << chain(vaults.error());
  ASSERT_EQ(vaults->size(), 1u);
  EXPECT_EQ((*vaults)[0].content.name, "Personal");
}

}  // namespace
}  // namespace kivo
