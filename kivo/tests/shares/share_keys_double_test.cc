// Share keys made by the service double (gpg for the OpenPGP messages,
// python3-cryptography for the token blobs) opened with this library's own
// OpenPGP and account-key code, and the items, files and item shares sealed
// under them read with the item code. The double's answers (to alice, bob
// and carol) are captured once per run by a small script and replayed here;
// the replaying sender's log stands for the double's request log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/json.h"
#include "base/testing/run.h"
#include "kivo/account/user_keys.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/item/fields.h"
#include "kivo/item/get_one.h"
#include "kivo/item/list.h"
#include "kivo/item/lookup.h"
#include "kivo/item/read_report.h"
#include "kivo/personal_access_token/token_key.h"
#include "kivo/pgp/account.h"
#include "kivo/pgp/native.h"
#include "kivo/shares/list.h"
#include "kivo/shares/open_key.h"
#include "kivo/testing/item/fakes.h"
#include "kivo/testing/shares/fakes.h"
#include "kivo/vaults/list.h"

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

// The user-access answer on one plan.
struct PlanAccess {
  std::string plan, body;
  static auto json_record() {
    using namespace base::json;
    return record<PlanAccess>("PlanAccess", field("plan", &PlanAccess::plan), field("body", &PlanAccess::body));
  }
};

// What another user of the double is answered, and that user's key passphrases.
struct OtherUser {
  std::string name;
  std::vector<CapturedAnswer> answers;
  std::string passphrases;
  static auto json_record() {
    using namespace base::json;
    return record<OtherUser>("OtherUser", field("name", &OtherUser::name), field("answers", &OtherUser::answers),
                             field("passphrases", &OtherUser::passphrases));
  }
};

struct Captured {
  std::vector<CapturedAnswer> user, token;
  std::string passphrases, token_key, own_keys_all;
  std::vector<ExpectedKey> expected;
  std::vector<PlanAccess> access;
  CapturedAnswer read_answer;
  std::vector<OtherUser> others;
  static auto json_record() {
    using namespace base::json;
    return record<Captured>("Captured", field("user", &Captured::user), field("token", &Captured::token),
                            field("passphrases", &Captured::passphrases), field("token_key", &Captured::token_key),
                            field("expected", &Captured::expected), field("own_keys_all", &Captured::own_keys_all),
                            field("access", &Captured::access), field("read_answer", &Captured::read_answer),
                            field("others", &Captured::others));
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

class ShareKeysFromTheDouble : public testing::Test, public base::testing::RuntimeFixture {
 protected:
  // The double's answers, captured once for the whole run (KIVO_SHARE_CAPTURE
  // names the file) or, without it, now. Read in the first test's SetUp: a
  // failure there fails the test, where one in the suite's set-up would only
  // mark every test skipped.
  static std::string load_captured() {
    namespace fs = std::filesystem;
    std::string path;
    bool own = false;
    if (const char* c = std::getenv("KIVO_SHARE_CAPTURE"); c != nullptr && *c != '\0') {
      path = c;
    } else {
      std::string cache = std::string(KIVO_REPO_DIR) + "/build/service-cache";
      if (const char* d = std::getenv("KIVO_DOUBLE_CACHE"); d != nullptr && *d != '\0') cache = d;
      path = (fs::temp_directory_path() / ("share-capture-" + std::to_string(getpid()) + ".json")).string();
      own = true;
      std::string cmd = "/usr/bin/python3 '" + std::string(KIVO_SHARE_TEST_DIR) + "/capture_double.py' '" +
                        std::string(KIVO_REPO_DIR) + "/tests/service' '" + cache + "' '" + path + "'";
      if (std::system(cmd.c_str()) != 0) return "the capture failed: " + cmd;
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (own) fs::remove(path);
    if (!in) return "cannot read the capture " + path;
    auto parsed = base::json::from_json<Captured>(text.str());
    if (!parsed) return path + ": " + parsed.error().message();
    captured_ = new Captured(std::move(*parsed));
    return {};
  }
  static void TearDownTestSuite() { delete captured_; }

  void SetUp() override {
    if (captured_ == nullptr) {
      std::string error = load_captured();
      ASSERT_NE(captured_, nullptr) << error;
    }
    rt_ = std::move(*base::Runtime::build(4, 4));
    features_ = std::make_shared<RealCryptoFeatures>();
    sender_ = std::make_shared<RoutedSender>();
    client_ = scripted_client(features_, sender_);
    store_passphrases(captured_->passphrases);
    serve(captured_->user);
  }
  void store_passphrases(const std::string& passphrases) {
    auto blob = encrypt_symmetric(bytes(passphrases), local_key().span(), EncryptionTagKind::None);
    features_->files->files[std::string(kPassphrasesFile)] = *blob;
  }
  // Logged in as another user of the double from the start of the test.
  void become(std::string_view name) {
    auto it = std::find_if(captured_->others.begin(), captured_->others.end(),
                           [name](const OtherUser& o) { return o.name == name; });
    ASSERT_NE(it, captured_->others.end()) << name;
    store_passphrases(it->passphrases);
    serve(it->answers);
  }
  std::string share_of_vault(std::string_view name) {
    auto vaults = run(list_vaults(client_));
    EXPECT_TRUE(vaults) << chain(vaults.error());
    if (!vaults) return {};
    for (const auto& v : *vaults) {
      if (v.content.name == name) return v.share_id;
    }
    ADD_FAILURE() << "no vault " << name;
    return {};
  }
  std::string item_id(const std::string& share_id, std::string_view title) {
    auto items = run(list_items(client_, share_id));
    EXPECT_TRUE(items) << chain(items.error());
    if (!items) return {};
    for (const auto& i : *items) {
      if (i.content.title == title) return i.id;
    }
    ADD_FAILURE() << "no item " << title;
    return {};
  }
  std::vector<std::string> routes_sent() const {
    std::lock_guard lock(sender_->mu);
    std::vector<std::string> out;
    for (const auto& r : sender_->sent) out.push_back(sender_->route(r));
    return out;
  }
  void TearDown() override {
    if (rt_) rt_->shutdown();  // none when SetUp failed before making it
  }
  void serve(const std::vector<CapturedAnswer>& answers) {
    sender_->answers.clear();
    for (const auto& a : answers) sender_->answers[a.route] = {a.status, a.body};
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
      client_.token_key = token_loader();
      auto opened = run(open_share_keys(client_, share_id, false));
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
  std::shared_ptr<RealCryptoFeatures> features_;
  std::shared_ptr<RoutedSender> sender_;
  KivoClient client_;
};

Captured* ShareKeysFromTheDouble::captured_ = nullptr;

TEST_F(ShareKeysFromTheDouble, OwnSharesOpenWithTheUserKeys) {
  expect_opened("user");
  // The next run is served from the database: no request, no decryption.
  KivoClient next = client_;
  next.cache = new_cache();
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
    if (item.content.title == "Card") { EXPECT_EQ(item.content.content.index(), 3u); }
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
  auto vaults = run(list_vaults(client_));
  ASSERT_TRUE(vaults) << chain(vaults.error());
  ASSERT_EQ(vaults->size(), 1u);
  EXPECT_EQ((*vaults)[0].content.name, "Personal");
}

// The items of the token's share, listed in the token session with the key
// the token login sealed under the local key, are those of the vault as its
// owner lists them.
TEST_F(ShareKeysFromTheDouble, TokenSessionListsTheItemsOfItsShare) {
  auto owner_items = run(list_items(client_, share_of_vault("Personal")));
  ASSERT_TRUE(owner_items) << chain(owner_items.error());
  std::multiset<std::string> owner_titles;
  for (const auto& item : *owner_items) owner_titles.insert(item.content.title);
  ASSERT_FALSE(owner_titles.empty());

  auto token_key = base::base64_decode_secret(captured_->token_key);
  ASSERT_TRUE(token_key);
  auto sealed = encrypt_symmetric(token_key->span(), local_key().span(), EncryptionTagKind::PersonalAccessTokenKey);
  ASSERT_TRUE(sealed);
  features_->files->files[std::string(kPatKeyFile)] = *sealed;
  features_->storage = std::make_shared<MemoryDataStorage>();  // nothing opened by the owner's session
  client_.account_type = AccountType::PersonalAccessToken;
  client_.token_key = load_pat_key;  // as the program builds its client
  client_.cache = new_cache();
  serve(captured_->token);
  auto shares = run(list_shares(client_));
  ASSERT_TRUE(shares) << chain(shares.error());
  ASSERT_EQ(shares->size(), 1u);

  auto items = run(list_items(client_, (*shares)[0].share_id));
  ASSERT_TRUE(items) << chain(items.error());
  std::multiset<std::string> titles;
  for (const auto& item : *items) titles.insert(item.content.title);
  EXPECT_EQ(titles, owner_titles);
  for (const auto& item : *items) EXPECT_EQ(item.share_id, (*shares)[0].share_id);
}

struct SeenAttachment {
  std::string name, mime_type;
  int version = 0;
  std::size_t chunks = 0;
  bool operator==(const SeenAttachment&) const = default;
};

std::vector<SeenAttachment> seen(const std::vector<ItemAttachment>& attachments) {
  std::vector<SeenAttachment> out;
  for (const auto& a : attachments) {
    out.push_back({a.content.name, a.content.mime_type, a.encryption_version, a.chunks.size()});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

const std::vector<SeenAttachment> kSeededFiles = {{"hello.txt", "text/plain", 2, 1},
                                                  {"legacy.txt", "text/plain", 1, 1},
                                                  {"split.bin", "application/octet-stream", 2, 3}};

// Files the double sealed in both file-encryption versions open with the
// item key; an item without files costs no files request.
TEST_F(ShareKeysFromTheDouble, ItemWithAttachmentsOpensBothFileVersions) {
  std::string personal = share_of_vault("Personal");
  std::string with_files = item_id(personal, "With files"), github = item_id(personal, "GitHub");
  ASSERT_FALSE(with_files.empty());
  ASSERT_FALSE(github.empty());

  sender_->sent.clear();
  auto item = run(get_item_with_attachments(client_, personal, with_files));
  ASSERT_TRUE(item) << chain(item.error());
  EXPECT_EQ(item->item.content.title, "With files");
  EXPECT_EQ(seen(item->attachments), kSeededFiles);
  std::string item_route = "kivo/v1/share/" + personal + "/item/";
  EXPECT_EQ(routes_sent(), (std::vector<std::string>{item_route + with_files, item_route + with_files + "/files"}));

  sender_->sent.clear();
  auto plain = run(get_item_with_attachments(client_, personal, github));
  ASSERT_TRUE(plain) << chain(plain.error());
  EXPECT_EQ(plain->item.content.title, "GitHub");
  EXPECT_TRUE(plain->attachments.empty());
  EXPECT_EQ(routes_sent(), (std::vector<std::string>{item_route + github}));
}

// One PUT for the items read on a business plan, none on the others.
TEST_F(ShareKeysFromTheDouble, ItemReadsAreReportedOnABusinessPlanOnly) {
  std::string personal = share_of_vault("Personal");
  std::string github = item_id(personal, "GitHub");
  ASSERT_FALSE(github.empty());
  const std::string read_route = "kivo/v1/share/" + personal + "/item/read";
  ASSERT_EQ(captured_->read_answer.route, read_route);
  sender_->answers[read_route] = {captured_->read_answer.status, captured_->read_answer.body};
  ASSERT_EQ(captured_->access.size(), 3u);
  for (const auto& access : captured_->access) {
    SCOPED_TRACE(access.plan);
    KivoClient fresh = client_;
    fresh.cache = new_cache();
    sender_->answers["kivo/v1/user/access"] = {200, access.body};
    sender_->sent.clear();
    run(report_items_read(fresh, personal, {github}));
    std::vector<SentRequest> puts;
    {
      std::lock_guard lock(sender_->mu);
      for (const auto& r : sender_->sent) {
        if (r.path == read_route) puts.push_back(r);
      }
    }
    EXPECT_EQ(sender_->count("kivo/v1/user/access"), 1u);
    if (access.plan != "business") {
      EXPECT_TRUE(puts.empty());
      continue;
    }
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].method, tavik::Method::Put);
    ASSERT_TRUE(puts[0].json_body);
    EXPECT_NE(puts[0].json_body->find("\"ItemID\":\"" + github + "\""), std::string::npos) << *puts[0].json_body;
  }
}

// Carol was given one item of alice's vault: she sees that item alone, its
// files included, through the item share.
TEST_F(ShareKeysFromTheDouble, ItemShareOpensForTheUserGivenTheItem) {
  become("carol");
  auto shares = run(list_shares(client_));
  ASSERT_TRUE(shares) << chain(shares.error());
  auto share = std::find_if(shares->begin(), shares->end(),
                            [](const Share& s) { return s.target.type == api::TargetType::Item; });
  ASSERT_NE(share, shares->end());
  auto items = run(list_items(client_, share->share_id));
  ASSERT_TRUE(items) << chain(items.error());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].content.title, "With files");
  EXPECT_EQ((*items)[0].id, share->target.target_id);

  auto item = run(get_item_with_attachments(client_, share->share_id, share->target.target_id));
  ASSERT_TRUE(item) << chain(item.error());
  EXPECT_EQ(seen(item->attachments), kSeededFiles);
}

// A revision naming a share key rotation other than the one its item key
// was sealed under: that item is left out with its log line, the others open.
TEST_F(ShareKeysFromTheDouble, ItemWhoseKeyDoesNotOpenIsLeftOut) {
  install_item_test_logger();
  std::string personal = share_of_vault("Personal");
  const std::string page_route = "kivo/v1/share/" + personal + "/item";
  auto page = base::json::from_json<api::GetItemsResponse>(sender_->answers[page_route].body);
  ASSERT_TRUE(page) << page.error().message();
  auto& revisions = page->items.revisions_data;
  ASSERT_GE(revisions.size(), 2u);
  std::set<int> rotations;
  for (const auto& e : expected("user")) {
    if (e.share_id == personal) rotations.insert(e.rotation);
  }
  api::ItemRevision& broken = revisions.back();
  auto other = std::find_if(rotations.begin(), rotations.end(), [&](int r) { return r != broken.key_rotation; });
  ASSERT_NE(other, rotations.end());
  broken.key_rotation = static_cast<std::uint8_t>(*other);
  sender_->answers[page_route].body = base::json::to_json(*page);

  ::testing::internal::CaptureStderr();
  auto items = run(list_items(client_, personal));
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(items) << chain(items.error());
  std::set<std::string> ids;
  for (const auto& i : *items) ids.insert(i.id);
  EXPECT_FALSE(ids.contains(broken.item_id));
  EXPECT_EQ(ids.size(), 4u);  // the five outside folders, less the broken one
  EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("Error getting item key for item " + broken.item_id + ": Error decrypting item key"),
            std::string::npos)
      << log;
}

// Exactly one full page: the token it ends with is followed once, and the
// empty answer ends the listing.
TEST_F(ShareKeysFromTheDouble, FullLastPageEndsWithOneEmptyPage) {
  become("bob");
  std::string hundred = share_of_vault("Hundred");
  ASSERT_FALSE(hundred.empty());
  sender_->sent.clear();
  auto items = run(list_items(client_, hundred));
  ASSERT_TRUE(items) << chain(items.error());
  EXPECT_EQ(items->size(), 100u);
  std::vector<SentRequest> pages;
  {
    std::lock_guard lock(sender_->mu);
    for (const auto& r : sender_->sent) {
      if (r.path == "kivo/v1/share/" + hundred + "/item") pages.push_back(r);
    }
  }
  ASSERT_EQ(pages.size(), 2u);
  auto since = [](const SentRequest& r) {
    auto it = std::find_if(r.query.begin(), r.query.end(), [](const auto& q) { return q.first == "Since"; });
    return it == r.query.end() ? std::string() : it->second;
  };
  EXPECT_EQ(since(pages[0]), "");
  ASSERT_NE(since(pages[1]), "");
  auto second = base::json::from_json<api::GetItemsResponse>(sender_->answers[sender_->route(pages[1])].body);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->items.revisions_data.empty());
}

}  // namespace
}  // namespace kivo
