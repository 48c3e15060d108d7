/*
 * Runs item search by vault and title, lookup by identifiers and the export listing against a
 * scripted sender, and checks both the results and the requests behind them. The fixture puts
 * three opened vaults in the client's cache, answer() scripts one page per share and Since token,
 * and sinces() reads back which tokens were asked for. Searches and listings work on the same
 * cached item pages, so the order of calls within a test matters: a later call starts from what an
 * earlier one stored. Tests clear the record of sent requests between steps to look at the new
 * ones alone.
 */
#include <gtest/gtest.h>

#include <variant>

#include "kivo/item/export_fetch.h"
#include "kivo/item/list.h"
#include "kivo/item/lookup.h"
#include "kivo/shares/vault.h"
#include "kivo/testing/item/fakes.h"

namespace kivo {
namespace {

using namespace testing_support;

class ItemLookupTest : public ItemSharesTest {
 public:
  void SetUp() override {
    set_up_shares({1, 1, 1}, false);
    // Two vaults named "Work", the first in list order on s1.
    std::vector<OpenedVault> vaults = {{"v-s1", "s1", {"Work", "", 0, 0}},
                                       {"v-s2", "s2", {"Work", "", 0, 0}},
                                       {"v-s3", "s3", {"work", "", 0, 0}}};
    // With the vault list already cached, a vault name resolves without listing the shares first.
    run(client_.cache->insert<VaultListEntry>(std::move(vaults)));
  }
  // The state goes in as the raw service number; 2 reads back as ItemState::Trashed.
  static api::ItemRevision revision(std::string id, std::string title, std::uint8_t state = 1) {
    auto r = sealed_revision(std::move(id), 0, key32('a'), note_data(std::move(title)));
    r.state = state;
    return r;
  }
  // `count` revisions "<prefix><n>" titled "t<prefix><n>".
  static std::vector<api::ItemRevision> revisions(const std::string& prefix, int count) {
    std::vector<api::ItemRevision> out;
    for (int i = 0; i < count; ++i) out.push_back(revision(prefix + std::to_string(i), "t" + prefix + std::to_string(i)));
    return out;
  }
  // Scripts one listing page. The key is the path plus the token asked from: answer("s1", "t1",
  // ...) serves kivo/v1/share/s1/item?Since=t1, and nullopt serves the first request. `token` is
  // what the page hands out for the next request. A second call for the same share and token
  // replaces the earlier answer.
  void answer(const std::string& share, std::optional<std::string> since, const std::vector<api::ItemRevision>& page,
              std::optional<std::string> token) {
    items_->answers["kivo/v1/share/" + share + "/item" + (since ? "?Since=" + *since : "")] = {
        200, items_page(page, std::move(token))};
  }
  std::size_t pages(const std::string& share) { return items_->count("kivo/v1/share/" + share + "/item"); }
  // Since values of the share's listing requests in the order sent, with "-" for a request that
  // had none: a first page followed by the one at t1 gives {"-", "t1"}.
  std::vector<std::string> sinces(const std::string& share) {
    std::vector<std::string> out;
    for (const auto& r : items_->sent) {
      if (r.path != "kivo/v1/share/" + share + "/item") continue;
      std::string since = "-";
      for (const auto& [k, v] : r.query) {
        if (k == "Since") since = v;
      }
      out.push_back(since);
    }
    return out;
  }
};

TEST_F(ItemLookupTest, VaultAndTitleAreMatchedExactlyFirstMatchWinning) {
  // The title Same occurs twice in s1 and once each in s2 and s3, so the id that comes back tells
  // which vault and which item won.
  auto first = revisions("a", 3);
  first.push_back(revision("dup1", "Same"));
  first.push_back(revision("dup2", "Same"));
  first.push_back(revision("trashed", "Gone", 2));
  answer("s1", std::nullopt, first, std::nullopt);
  answer("s2", std::nullopt, {revision("other", "Same")}, std::nullopt);
  answer("s3", std::nullopt, {revision("lower", "Same")}, std::nullopt);

  auto same = run(find_item_by_name(client_, "Work", "Same"));
  ASSERT_TRUE(same) << chain(same.error());
  EXPECT_EQ(same->id, "dup1");
  EXPECT_EQ(same->share_id, "s1");
  EXPECT_EQ(pages("s2"), 0u);  // the second vault named Work is never searched
  ASSERT_EQ(pages("s1"), 1u);
  for (const auto& r : items_->sent) {
    if (r.path == "kivo/v1/share/s1/item") {
      // The whole query is compared, so a Since key on the first request would fail here too.
      EXPECT_EQ(r.query, (std::vector<std::pair<std::string, std::string>>{{"PageSize", "100"}}));
    }
  }

  auto lower = run(find_item_by_name(client_, "work", "Same"));
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->id, "lower");

  // A search by name does not filter out trashed items.
  auto trashed = run(find_item_by_name(client_, "Work", "Gone"));
  ASSERT_TRUE(trashed);
  EXPECT_EQ(trashed->state, ItemState::Trashed);
  EXPECT_EQ(pages("s1"), 1u);  // both answered from the cache

  struct Case {
    std::string vault, title, chain;
  };
  // A trailing space or another letter case is enough to miss, in the vault name as in the title.
  // A vault miss has an outer text about finding the vault, a title miss stands alone, and both
  // repeat the name untrimmed.
  const std::vector<Case> misses = {
      {"Work ", "Same", "Error finding vault by name / Could not find vault Work "},
      {"WORK", "Same", "Error finding vault by name / Could not find vault WORK"},
      {"Work", "Same ", "Could not find item with name Same "},
      {"Work", "same", "Could not find item with name same"},
  };
  for (const auto& c : misses) {
    SCOPED_TRACE(c.chain);
    auto found = run(find_item_by_name(client_, c.vault, c.title));
    ASSERT_FALSE(found);
    EXPECT_EQ(chain(found.error()), c.chain);
  }
}

TEST_F(ItemLookupTest, SearchStopsAtTheFirstPageWithAMatchAndListingResumesThere) {
  // Pages of 100 are as long as the requested PageSize, so they do not end the list; the page of
  // 10 does.
  answer("s1", std::nullopt, revisions("p1-", 100), "t1");
  answer("s1", "t1", revisions("p2-", 100), "t2");
  answer("s1", "t2", revisions("p3-", 10), "t3");
  auto found = run(find_item_by_name(client_, "Work", "tp2-7"));
  ASSERT_TRUE(found) << chain(found.error());
  EXPECT_EQ(found->id, "p2-7");
  // tp2-7 is on the second page: two requests are made and t2 is left unasked.
  EXPECT_EQ(sinces("s1"), (std::vector<std::string>{"-", "t1"}));

  // The page holding the match was stored; the listing goes on from t2.
  items_->sent.clear();
  auto listed = run(list_items(client_, "s1"));
  ASSERT_TRUE(listed) << chain(listed.error());
  EXPECT_EQ(listed->size(), 210u);
  EXPECT_EQ(sinces("s1"), (std::vector<std::string>{"t2"}));
}

TEST_F(ItemLookupTest, CompleteCacheWithoutTheTitleStillAsksFromTheStoredToken) {
  answer("s1", std::nullopt, revisions("a", 2), "t1");  // short page: complete at t1
  ASSERT_TRUE(run(list_items(client_, "s1")));
  items_->sent.clear();

  // The service renamed a0 and added b0 after the listing; the page brings
  // both, and the known a0 is dropped with its new title.
  auto renamed = revision("a0", "Renamed");
  answer("s1", "t1", {renamed, revision("b0", "New")}, "t2");
  // The complete cache has no such title, so the search asks once more from t1. a0 is already
  // known by its id and keeps its cached title, which leaves Renamed without a match.
  auto [missing, log] = logged(find_item_by_name(client_, "Work", "Renamed"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(chain(missing.error()), "Could not find item with name Renamed");
  EXPECT_EQ(sinces("s1"), (std::vector<std::string>{"t1"}));
  EXPECT_NE(log.find("Retrieved 2 items"), std::string::npos) << log;
  // The earlier line counts what the page brought, 2; this one counts what the cache holds
  // afterwards: a0, a1 and b0.
  EXPECT_NE(log.find("Finished item retrieval process. Retrieved 3 items"), std::string::npos) << log;

  // The cached item answers as cached; b0 was stored by the search.
  items_->sent.clear();
  auto cached = run(find_item_by_name(client_, "Work", "ta0"));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->id, "a0");
  ASSERT_TRUE(run(find_item_by_name(client_, "Work", "New")));
  EXPECT_TRUE(items_->sent.empty());
  auto all = run(list_items(client_, "s1"));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
}

TEST_F(ItemLookupTest, PagesOfKnownItemsAdvanceUntilTheListIsComplete) {
  answer("s1", std::nullopt, revisions("a", 100), "t1");
  answer("s1", "t1", revisions("a", 100), "t2");  // the same items again
  answer("s1", "t2", {}, std::nullopt);           // empty: complete at t2
  auto [missing, log] = logged(find_item_by_name(client_, "Work", "nothing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(chain(missing.error()), "Could not find item with name nothing");
  // The page at t1 brings nothing new but still moves the token on to t2. A search that gave up on
  // a page of known items would never reach the end of the list.
  EXPECT_EQ(sinces("s1"), (std::vector<std::string>{"-", "t1", "t2"}));
  EXPECT_NE(log.find("Finished item retrieval process. Retrieved 100 items"), std::string::npos) << log;

  items_->sent.clear();
  auto listed = run(list_items(client_, "s1"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 100u);
  EXPECT_TRUE(items_->sent.empty());  // the search left the entry complete

  // A search after it still asks, from the token the empty page kept.
  ASSERT_FALSE(run(find_item_by_name(client_, "Work", "nothing")));
  // A complete entry satisfies list_items without a request, whereas a title that is not cached
  // sends the search back to the service.
  EXPECT_EQ(sinces("s1"), (std::vector<std::string>{"t2"}));
}

TEST_F(ItemLookupTest, EmptyVaultAndFailures) {
  answer("s3", std::nullopt, {}, std::nullopt);
  // An empty vault is an ordinary miss, with no listing error around it.
  auto empty = run(find_item_by_name(client_, "work", "x"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(chain(empty.error()), "Could not find item with name x");

  struct Case {
    ScriptedSender::Answer answer;
    std::string chain;
    bool locked_notice;
  };
  // Both 500 cases expect the same text, so the body makes no difference there. Code 300008 on a
  // 422 also logs the notice about the locked session. The numeric ItemID has the wrong JSON type
  // and surfaces as a parse error although the status is 200.
  const std::vector<Case> cases = {
      {{500, "not json"}, "Error listing items / Error fetching items / Invalid status code: 500", false},
      {{500, R"({"Code":1999})"}, "Error listing items / Error fetching items / Invalid status code: 500", false},
      {{422, R"({"Code":300008})"},
       "Error listing items / Error fetching items / Could not perform operation. Reason: ",
       true},
      {{200, R"({"Items":{"RevisionsData":[{"ItemID":1}]}})"},
       "Error listing items / Error fetching items / Error parsing response body: ",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    // A failed first page leaves nothing in the cache that could answer the next search, so each
    // case reaches its own scripted answer.
    items_->answers["kivo/v1/share/s2/item"] = c.answer;
    run(client_.cache->insert<VaultListEntry>(std::vector<OpenedVault>{{"v-s2", "s2", {"Other", "", 0, 0}}}));
    auto [failed, err] = logged(find_item_by_name(client_, "Other", "x"));
    ASSERT_FALSE(failed);
    // rfind(text, 0) is 0 only if the chain begins with the text. The Reason and parse cases go on
    // with details that are not pinned here.
    EXPECT_EQ(chain(failed.error()).rfind(c.chain, 0), 0u) << chain(failed.error());
    EXPECT_EQ(err.find("Session is locked. Please unlock your session and try again.\n") != std::string::npos,
              c.locked_notice)
        << err;
  }

  // A value of another type under the items entry is reported as an error, not read as items. The
  // vault name still resolves before it.
  run(client_.cache->insert_raw<ItemsCacheEntry>(42));
  EXPECT_EQ(chain(run(find_item_by_name(client_, "Other", "x")).error()),
            "Error listing items / Items cache entry has an unexpected type");

  // The new client has no vault list yet, so the search by name must list the shares itself, and
  // each step wraps the failure once.
  KivoClient fresh = scripted_client(features_, items_);
  items_->answers["kivo/v1/share"] = {500, "down"};
  auto no_vaults = run(find_item_by_name(fresh, "Work", "x"));
  ASSERT_FALSE(no_vaults);
  EXPECT_EQ(chain(no_vaults.error()).rfind("Error finding vault by name / Error listing vaults / Error listing shares",
                                           0),
            0u)
      << chain(no_vaults.error());
}

TEST_F(ItemLookupTest, ExportFetchListsThroughThePageCache) {
  answer("s1", std::nullopt, revisions("a", 100), "t1");
  // The second page fails and the whole fetch with it: the 100 items already read are not returned
  // as a partial result.
  items_->answers["kivo/v1/share/s1/item?Since=t1"] = {503, "busy"};
  auto failed = run(fetch_share_items_for_export(client_, "s1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(chain(failed.error()), "Error listing items for share s1 / Error fetching items / Invalid status code: 503");

  answer("s1", "t1", revisions("b", 5), "t2");
  items_->sent.clear();
  auto fetched = run(fetch_share_items_for_export(client_, "s1"));
  ASSERT_TRUE(fetched) << chain(fetched.error());
  EXPECT_EQ(fetched->share_id, "s1");
  // 100 cached items and 5 new ones; the cached ones come first, so index 104 is b4.
  ASSERT_EQ(fetched->items.size(), 105u);
  EXPECT_EQ(fetched->items[0].id, "a0");
  EXPECT_EQ(fetched->items[104].id, "b4");
  EXPECT_EQ(sinces("s1"), (std::vector<std::string>{"t1"}));  // the first page stayed cached

  // A complete entry answers without a request and without log events.
  items_->sent.clear();
  auto [again, log] = logged(fetch_share_items_for_export(client_, "s1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->items.size(), 105u);
  EXPECT_TRUE(items_->sent.empty());
  EXPECT_EQ(log, "");

  answer("s3", std::nullopt, {}, std::nullopt);
  // For the export an empty vault is a success, where a search by name reports a miss.
  auto empty = run(fetch_share_items_for_export(client_, "s3"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->share_id, "s3");
  EXPECT_TRUE(empty->items.empty());
}

TEST(ItemQueryFromReference, TwoIdentifiersOrTwoNames) {
  const std::string id(86, 'A');
  const std::string id88 = id + "==";
  std::string accented;
  for (int i = 0; i < 86; ++i) accented += "\xc3\xa9";
  struct Case {
    std::string name, first, second;
    bool by_id;
  };
  // The pair becomes ItemById only if both parts have 88 characters and end in "=="; otherwise
  // both are taken as names. The characters before the signs are not checked, as the accented case
  // shows. The last case has 43 + 1 + 41 + 2 = 87 characters in 88 bytes, so counting bytes would
  // take it for an identifier.
  const Case cases[] = {
      {"both identifiers", id88, id88, true},
      {"identifier then title", id88, "Bank login", false},
      {"title then identifier", "Personal", id88, false},
      {"one character more", id88 + "A", id88, false},
      {"one equals sign only", id + "A=", id88, false},
      {"88 characters with other endings", std::string(88, 'x'), std::string(88, 'y'), false},
      // Characters, not bytes: 86 two-byte letters and "==" are 88 characters.
      {"88 characters of 174 bytes", accented + "==", accented + "==", true},
      {"88 bytes of 87 characters", std::string(43, 'x') + "\xc3\xa9" + std::string(41, 'x') + "==", id88, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ItemQuery q = item_query_from_reference(c.first, c.second);
    if (c.by_id) {
      // Must stop the test here, as std::get throws on the other alternative.
      ASSERT_TRUE(std::holds_alternative<ItemById>(q));
      EXPECT_EQ(std::get<ItemById>(q).share_id, c.first);
      EXPECT_EQ(std::get<ItemById>(q).item_id, c.second);
    } else {
      ASSERT_TRUE(std::holds_alternative<ItemByName>(q));
      EXPECT_EQ(std::get<ItemByName>(q).vault_name, c.first);
      EXPECT_EQ(std::get<ItemByName>(q).item_title, c.second);
    }
  }
}

TEST_F(ItemLookupTest, FindItemByIdOrByNameWrapsEachWayOwnFailure) {
  api::GetItemResponse one;
  one.item = revision("byid", "Fetched");
  items_->answers["kivo/v1/share/s1/item/byid"] = {200, base::json::to_json(one)};
  auto by_id = run(find_item(client_, ItemById{"s1", "byid"}));
  ASSERT_TRUE(by_id) << chain(by_id.error());
  EXPECT_EQ(by_id->content.title, "Fetched");
  EXPECT_EQ(pages("s1"), 0u);  // by identifiers the listing is not asked

  items_->answers["kivo/v1/share/s1/item/gone"] = {422, R"({"Code":2501,"Error":"not there"})"};
  auto missing = run(find_item(client_, ItemById{"s1", "gone"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(chain(missing.error()).rfind("Error retrieving item by id / Error fetching item / ", 0), 0u)
      << chain(missing.error());

  answer("s1", std::nullopt, {revision("n1", "Named")}, std::nullopt);
  auto by_name = run(find_item(client_, ItemByName{"Work", "Named"}));
  ASSERT_TRUE(by_name) << chain(by_name.error());
  EXPECT_EQ(by_name->id, "n1");
  EXPECT_EQ(chain(run(find_item(client_, ItemByName{"Work", "named"})).error()),
            "Error finding item by name / Could not find item with name named");
  // The outer text tells which way the lookup went; a vault failure adds its own level below it, a
  // title miss does not.
  EXPECT_EQ(chain(run(find_item(client_, ItemByName{"Nowhere", "Named"})).error()),
            "Error finding item by name / Error finding vault by name / Could not find vault Nowhere");
}

}  // namespace
}  // namespace kivo
