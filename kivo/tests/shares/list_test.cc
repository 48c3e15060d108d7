/*
 * Checks how share records are decoded and how the share list is fetched, cached and searched. The
 * decoding tests need no sender: they turn JSON into a record and pass it straight to
 * decode_share_content. The others script the fake sender's answer for the list path, call the
 * list functions and count the requests that went out. They share one rule: a good fetch replaces
 * the cached list, a failed one leaves it alone, and a lookup that misses the cache fetches once
 * before giving up.
 */
#include "kivo/shares/list.h"

#include <gtest/gtest.h>

#include "kivo/shares/vault.h"
#include "kivo/testing/shares/fakes.h"

namespace kivo {
namespace {

using namespace testing_support;

// Dereferences the parse result without a check, so the JSON must be a complete share record. Bad
// values such as an unknown target type are fine, since decoding is what judges them.
api::ShareResponse record(std::string_view json) { return *base::json::from_json<api::ShareResponse>(json); }

// The fields from role onward are compared only when error is empty, so the failing rows leave
// them at their defaults.
struct DecodeCase {
  const char* name;
  std::string json;
  // True stands for a token session, in which the record's Owner flag does not count.
  bool restricted;
  std::string error;  // whole chain; empty for success
  api::ShareRole::Kind role = api::ShareRole::Kind::Owner;
  std::uint16_t permission = 0;
  std::vector<std::uint8_t> flags = {};
  bool has_content = false;
};

TEST(DecodeShareContent, RolesFlagsContentAndTargets) {
  const std::string base64_content = R"("Content":"AAEC","ContentKeyRotation":2,"ContentFormatVersion":1)";
  // Permission follows the role: an owner gets 1, role 3 gives 2 and role 2 gives 62, whatever the
  // record says, while the custom role keeps the record's 6. Flags become bit positions: 3 has
  // bits 0 and 1 set and gives {0, 1}, 2 gives {1}, and 4 sets bit 2, which is dropped. Content
  // counts only together with both of its numbers. The row with two faults fixes the order of
  // work: content is decoded before the target type is checked.
  const DecodeCase cases[] = {
      {"owner in a user session", share_json("s"), false, "", api::ShareRole::Kind::Owner, 1},
      {"owner flag ignored in a token session",
       R"({"ShareID":"s","AddressID":"a","VaultID":"v","TargetType":1,"TargetID":"t","Owner":true,"Permission":1,"ShareRoleID":"3","CreateTime":1})",
       true, "", api::ShareRole::Kind::Viewer, 2},
      {"editor keeps 62 whatever the record's permission",
       R"({"ShareID":"s","AddressID":"a","VaultID":"v","TargetType":2,"TargetID":"t","Owner":false,"Permission":1,"ShareRoleID":"2","CreateTime":1})",
       false, "", api::ShareRole::Kind::Editor, 62},
      {"custom role keeps its own permission",
       R"({"ShareID":"s","AddressID":"a","VaultID":"v","TargetType":3,"TargetID":"t","Owner":false,"Permission":6,"ShareRoleID":"10","CreateTime":1})",
       false, "", api::ShareRole::Kind::Custom, 6},
      {"flags 3", share_json("s", 1, R"("Flags":3)"), false, "", api::ShareRole::Kind::Owner, 1, {0, 1}},
      {"flags 2", share_json("s", 1, R"("Flags":2)"), false, "", api::ShareRole::Kind::Owner, 1, {1}},
      {"flags 4", share_json("s", 1, R"("Flags":4)"), false, "", api::ShareRole::Kind::Owner, 1, {}},
      {"content with both numbers", share_json("s", 1, base64_content), false, "", api::ShareRole::Kind::Owner, 1, {},
       true},
      {"content without its format version is dropped", share_json("s", 1, R"("Content":"AAEC","ContentKeyRotation":2)"),
       false, "", api::ShareRole::Kind::Owner, 1, {}, false},
      {"bad base64 is reported before a bad type",
       share_json("s", 4, R"("Content":"AAE","ContentKeyRotation":2,"ContentFormatVersion":1)"), false,
       "Error decoding share content / Error decoding base64 data"},
      {"unknown target type", share_json("s", 4), false, "Invalid share type 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto share = decode_share_content(record(c.json), c.restricted);
    if (!c.error.empty()) {
      ASSERT_FALSE(share);
      // Compares the chain only up to the length of the expected text, so the base64 decoder's own
      // detail may follow it.
      EXPECT_EQ(chain(share.error()).substr(0, c.error.size()), c.error);
      // There is no share to inspect after an expected failure, so the value checks below are
      // skipped.
      continue;
    }
    ASSERT_TRUE(share) << share.error().message();
    EXPECT_EQ(share->role.kind, c.role);
    EXPECT_EQ(share->permission, c.permission);
    EXPECT_EQ(share->flags, c.flags);
    EXPECT_EQ(share->content.has_value(), c.has_content);
    // The content is dereferenced here, so this must stay behind the has_value check.
    if (c.has_content) {
      EXPECT_EQ(share->content->content, (base::Bytes{0, 1, 2}));
      EXPECT_EQ(share->content->content_key_rotation, 2);
    }
  }
}

TEST(DecodeShareContent, ItemAndFolderTargetsNameTheirVault) {
  // An item's target carries the ID of the vault that holds it besides its own. For the vault
  // share further down that field stays empty, because the target is itself the vault.
  auto item = decode_share_content(record(share_json("s", 2)), false);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->target, (ShareTarget{api::TargetType::Item, "v-s", "t-s"}));
  auto vault = decode_share_content(record(share_json("s", 1)), false);
  ASSERT_TRUE(vault);
  EXPECT_EQ(vault->target, (ShareTarget{api::TargetType::Vault, "", "t-s"}));
}

class ShareListTest : public ShareTest {};

TEST_F(ShareListTest, ListIsFetchedOnceAndServedFromTheCache) {
  sender_->answers["kivo/v1/share"] = {200, shares_body({share_json("A"), share_json("B")})};
  auto first = run(list_shares(client_));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].share_id, "A");
  // Answered from the cache: the result equals the first and the request count stays at 1.
  auto second = run(list_shares(client_));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(sender_->count("kivo/v1/share"), 1u);

  // Puts a vault list in the cache as well, because invalidation has to remove both. A vault list
  // left behind would describe shares that are no longer cached.
  run(client_.cache->insert<VaultListEntry>({OpenedVault{"v", "A", {}}}));
  run(invalidate_share_cache(client_));
  // No value at all, which differs from the cached empty list in the next test.
  EXPECT_FALSE(run(cached_shares(client_)));
  EXPECT_FALSE(run(client_.cache->get<VaultListEntry>()));
  // With the cache cleared, the same call goes back to the service and brings the count to 2.
  ASSERT_TRUE(run(list_shares(client_)));
  EXPECT_EQ(sender_->count("kivo/v1/share"), 2u);
}

TEST_F(ShareListTest, EmptyListIsCachedAsAList) {
  sender_->answers["kivo/v1/share"] = {200, shares_body({})};
  ASSERT_TRUE(run(fetch_shares(client_)));
  // The outer check is for a cached value and the one after it for an empty list; "no shares" is
  // an answer worth keeping.
  auto cached = run(cached_shares(client_));
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->empty());
  auto missing = run(get_share(client_, "X"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(chain(missing.error()), "Share with id X not found");
  // One request filled the cache and one came from the lookup: an ID that is absent from a cached
  // list is looked for again at the service, even when that list is empty.
  EXPECT_EQ(sender_->count("kivo/v1/share"), 2u);
}

// get_share: how many listing requests each lookup costs and what it gives.
struct LookupCase {
  const char* name;
  bool cached;              // a list holding A is cached first
  std::string answer_body;  // the service's list during the lookup ("" = failing status)
  std::string id;
  std::string error;
  // Counts only the requests made by the lookup itself, not the one that filled the cache.
  std::size_t requests;
};

TEST_F(ShareListTest, LookupFetchesAtMostOnce) {
  const std::string with_ab = shares_body({share_json("A"), share_json("B")});
  // IDs are compared exactly, so "a" and "A " both miss the cached A, cost a fetch and still fail.
  // The two failing-fetch rows differ in shape: with a cached list the cause stays a separate link
  // in the chain, joined by " / ", while without one it is folded into a single message after a
  // colon.
  const LookupCase cases[] = {
      {"cached hit: no request", true, with_ab, "A", "", 0},
      {"cached miss: one fetch finds it", true, with_ab, "B", "", 1},
      {"cached miss: one fetch, still missing", true, with_ab, "C", "Share with id C not found", 1},
      {"exact comparison: letter case", true, with_ab, "a", "Share with id a not found", 1},
      {"exact comparison: trailing space", true, with_ab, "A ", "Share with id A  not found", 1},
      {"nothing cached: fetch finds it", false, with_ab, "B", "", 1},
      {"cached miss, refetch fails: context over the cause", true, "",
       "B", "Error fetching shares / Invalid status code: 404 Not Found", 1},
      {"nothing cached, fetch fails: message only", false, "", "B",
       "Error fetching shares: Invalid status code: 404 Not Found", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the list that the previous row cached; the rows with nothing cached depend on it.
    reset();
    if (c.cached) {
      sender_->answers["kivo/v1/share"] = {200, shares_body({share_json("A")})};
      ASSERT_TRUE(run(fetch_shares(client_)));
      // Forgets the request that filled the cache, so the count at the end covers the lookup
      // alone.
      sender_->sent.clear();
    }
    // Set only after the cache is filled, so the lookup sees a different answer than the cached
    // list came from.
    sender_->answers["kivo/v1/share"] =
        c.answer_body.empty() ? RoutedSender::Answer{404, "<html>"} : RoutedSender::Answer{200, c.answer_body};
    auto share = run(get_share(client_, c.id));
    if (c.error.empty()) {
      ASSERT_TRUE(share) << chain(share.error());
      EXPECT_EQ(share->share_id, c.id);
    } else {
      ASSERT_FALSE(share);
      EXPECT_EQ(chain(share.error()), c.error);
    }
    EXPECT_EQ(sender_->count("kivo/v1/share"), c.requests);
  }
}

TEST_F(ShareListTest, DuplicateIdsGiveTheFirst) {
  // Both records have the ID A but different target types, 1 and 2, so the type found below tells
  // which record was picked.
  sender_->answers["kivo/v1/share"] = {200, shares_body({share_json("A", 1), share_json("A", 2)})};
  auto share = run(get_share(client_, "A"));
  ASSERT_TRUE(share);
  EXPECT_EQ(share->target.type, api::TargetType::Vault);
}

struct FailureCase {
  const char* name;
  RoutedSender::Answer answer;
  std::string error;
};

TEST_F(ShareListTest, FailedFetchKeepsTheCachedList) {
  // A body's code replaces the status text only if it has a name: 2501 does, while 2034 falls back
  // to the plain 422. In the row without Shares, column 13 is the end of the 13-character body,
  // where the parser finds the field missing. In the last row a valid record A does not save the
  // answer, because B has an unknown type.
  const FailureCase cases[] = {
      {"404 without a code", {404, ""}, "Invalid status code: 404 Not Found"},
      {"a code outside the table reads as none", {422, R"({"Code":2034})"}, "Invalid status code: 422 Unprocessable Entity"},
      {"a named code", {422, R"({"Code":2501})"}, "Could not perform operation. Reason: NotExists"},
      {"locked session", {422, R"({"Code":300008})"}, "Could not perform operation. Reason: SessionLocked"},
      {"body not the record", {200, R"({"Code":1000})"},
       "Error parsing response body: error in response: missing field `Shares` at line 1 column 13"},
      {"one bad record fails the answer", {200, shares_body({share_json("A"), share_json("B", 7)})},
       "Invalid share type 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sender_->answers["kivo/v1/share"] = {200, shares_body({share_json("OLD")})};
    // fetch_shares goes to the service even when a list is cached, so each row starts with OLD in
    // the cache without a reset.
    ASSERT_TRUE(run(fetch_shares(client_)));
    sender_->answers["kivo/v1/share"] = c.answer;
    // Capture begins after the good fetch and ends before the first assertion, so it holds just
    // the failing fetch's output and a failed check cannot leave stderr captured.
    testing::internal::CaptureStderr();
    auto fetched = run(fetch_shares(client_));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(fetched);
    EXPECT_EQ(chain(fetched.error()), c.error);
    // Both sides are booleans: the notice must be printed for the locked session and must be
    // absent for every other failure.
    EXPECT_EQ(err.find("Session is locked. Please unlock your session and try again.\n") != std::string::npos,
              c.error.ends_with("SessionLocked"));
    auto cached = run(cached_shares(client_));
    ASSERT_TRUE(cached);
    ASSERT_EQ(cached->size(), 1u);
    EXPECT_EQ((*cached)[0].share_id, "OLD");
  }
}

// Unlike get_share, list_shares adds no context of its own, so the sender's error is the whole
// chain.
TEST_F(ShareListTest, SendFailureIsReturnedUnchanged) {
  sender_->send_failure = no_active_session();
  auto fetched = run(list_shares(client_));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(chain(fetched.error()), "No active session");
}

}  // namespace
}  // namespace kivo
