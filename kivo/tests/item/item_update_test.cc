// `update_item`: the edit sealed with the item's own key over the revision
// it was read from, the service's refusal of a stale revision, and the
// failures that stop it before anything is sent, against scripted answers.
#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"
#include "base/json_value.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/item/open.h"
#include "kivo/item/update.h"
#include "kivo/testing/item/fakes.h"

namespace kivo {
namespace {

using namespace testing_support;

constexpr const char* kItemPath = "kivo/v1/share/s1/item/i1";

// Vault s1 and s2, the item share of another item, share key 'a' (rotation 0)
// stored for both, a paid plan; item i1 read at revision 4.
class ItemUpdateTest : public ItemSharesTest {
 public:
  void SetUp() override {
    set_up_shares({1, 1, 1}, false);
    items_->answers["kivo/v1/share"] = {200, shares_body({share_json("s1", 1), share_json("s2", 2)})};
    items_->answers["kivo/v1/user/access"] = {200, user_access_body("plus")};
    stored().rows["s2"][0] = key32('a');
    revision_ = read_revision();
    edited_ = note_data("Mail");
    edited_.note = "edited note";
  }

  static api::ItemRevision read_revision() {
    api::ItemRevision revision = sealed_revision("i1", 0, key32('a'), note_data("Mail"));
    revision.revision = 4;
    return revision;
  }

  base::Result<void> update(const std::string& share_id) {
    return run(update_item(client_, share_id, "i1", revision_, edited_));
  }

  api::ItemRevision revision_;
  ItemData edited_;
};

TEST_F(ItemUpdateTest, SealsTheEditOverTheRevisionItWasReadFrom) {
  items_->answers[kItemPath] = {200, R"({"Code":1000})"};
  auto updated = update("s1");
  ASSERT_TRUE(updated.has_value()) << chain(updated.error());

  ASSERT_EQ(items_->count(kItemPath), 1u);
  const SentRequest& put = items_->sent.back();
  EXPECT_EQ(put.method, tavik::Method::Put);
  auto body = base::json::parse(*put.json_body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body->find("KeyRotation")->as_u64(), 0u);
  EXPECT_EQ(*body->find("LastRevision")->as_u64(), 4u);
  EXPECT_EQ(*body->find("ContentFormatVersion")->as_u64(), 7u);
  // Only the shares and the plan were read: the revision sent is the one
  // given, not one read again.
  for (const auto& request : items_->sent) {
    EXPECT_TRUE(request.path == "kivo/v1/share" || request.path == "kivo/v1/user/access" || request.path == kItemPath)
        << request.path;
  }

  auto sealed = base::base64_decode(*body->find("Content")->as_string());
  ASSERT_TRUE(sealed.has_value());
  auto content = decrypt_symmetric(*sealed, bytes(key32('i')), EncryptionTagKind::ItemContent);
  ASSERT_TRUE(content.has_value());
  auto opened = decode_item_data(content->span());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->note, "edited note");
  EXPECT_EQ(opened->title, "Mail");
}

TEST_F(ItemUpdateTest, AStaleRevisionIsRefused) {
  items_->answers[kItemPath] = {422, R"({"Code":300002,"Error":"Not the latest revision"})"};
  auto updated = update("s1");
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(chain(updated.error()), "Could not perform operation. Reason: NotLatestRevision");
  EXPECT_EQ(items_->count(kItemPath), 1u);
}

TEST_F(ItemUpdateTest, FailuresBeforeTheSendSendNothing) {
  struct Case {
    const char* name;
    std::string share_id;
    std::function<void(api::ItemRevision&)> spoil;
    std::string want;
  };
  const Case cases[] = {
      {"a share that grants another item", "s2", [](api::ItemRevision&) {},
       "Cannot update an item with an item share not for that item"},
      {"item key under another share key", "s1",
       [](api::ItemRevision& r) {
         r.item_key = base::base64_encode(
             *encrypt_symmetric(bytes(key32('i')), bytes(key32('z')), EncryptionTagKind::ItemKey));
       },
       "Error getting item key / Error decrypting item key"},
      {"content not base64", "s1", [](api::ItemRevision& r) { r.content = "%%%"; },
       "Error decoding original item content / Error decoding base64 data"},
      {"content under another key", "s1",
       [](api::ItemRevision& r) {
         r.content = base::base64_encode(
             *encrypt_symmetric(bytes(std::string("x")), bytes(key32('z')), EncryptionTagKind::ItemContent));
       },
       "Error decrypting original revision content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    items_->sent.clear();
    revision_ = read_revision();
    c.spoil(revision_);
    auto updated = update(c.share_id);
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(chain(updated.error()).rfind(c.want, 0), 0u) << chain(updated.error());
    EXPECT_EQ(items_->count(kItemPath), 0u);
    EXPECT_EQ(items_->count("kivo/v1/share/s2/item/i1"), 0u);
  }
}

}  // namespace
}  // namespace kivo
