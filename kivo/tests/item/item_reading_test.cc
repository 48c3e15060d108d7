/*
 * Seals item revisions under known share keys, serves them through faked service answers, and
 * checks what opens, what is refused and how often keys and pages are asked for. A test fills
 * items_->answers, keyed by path plus query, drives the coroutine with run or logged, then
 * compares the result or its error chain, outermost message first. Share s1 behaves as a vault
 * share, where a revision that fails is left out, and s2 as an item share, where a failure ends
 * the call. The counters stored().loads and items_->sent keep growing within a test, so a check
 * takes a difference or clears them first.
 */
#include <gtest/gtest.h>

#include "kivo/item/get_one.h"
#include "kivo/item/item_keys.h"
#include "kivo/item/list.h"
#include "kivo/item/open.h"
#include "kivo/testing/item/fakes.h"

namespace kivo {
namespace {

using namespace testing_support;

TEST(ItemRecordConversions, StatesFlagsAndTimes) {
  EXPECT_EQ(*item_state_from_i32(1), ItemState::Active);
  EXPECT_EQ(*item_state_from_i32(2), ItemState::Trashed);
  // The values on both sides of the valid range. std::to_string promotes the byte to int, so the
  // message ends in the digit 3, not in a control character.
  for (std::uint8_t bad : {0, 3}) {
    EXPECT_EQ(item_state_from_i32(bad).error().message(), "Invalid item state value: " + std::to_string(bad));
  }
  EXPECT_TRUE(item_flags_from_bits(0).empty());
  // 9 is 1 + 8, so two flags come out, lowest bit first.
  EXPECT_EQ(item_flags_from_bits(9), (std::vector<ItemFlag>{ItemFlag::SkipHealthCheck, ItemFlag::ItemHasFiles}));
  // A bit with no flag behind it is dropped without an error, so a flag added by the service does
  // not make an item unreadable.
  EXPECT_TRUE(item_flags_from_bits(32).empty());
  EXPECT_EQ(decode_item_data({}).error().message(), "Item content is missing or has an unknown content type");
  OpenedItemKey key{base::SecretBytes::from_string("12345"), 7};
  // Wiping resets the rotation as well as the key bytes: 7 becomes 0.
  zeroize_secret_bytes(key);
  EXPECT_TRUE(key.key.empty());
  EXPECT_EQ(key.key_rotation, 0);
}

TEST_F(ItemReadingTest, VaultShareOpensInInputOrderAndLeavesOutWhatDoesNotOpen) {
  std::vector<api::ItemRevision> revisions;
  for (int i = 0; i < 25; ++i) {
    // Even items use rotation 0 and key 'a', odd ones rotation 1 and key 'b'. Number and key must
    // go together, since the rotation in the revision picks the key that unwraps it.
    revisions.push_back(sealed_revision("i" + std::to_string(i), i % 2, key32(i % 2 ? 'b' : 'a'),
                                        note_data("t" + std::to_string(i))));
  }
  // From here four revisions are broken, each at a different step: state, base64 content, item
  // key, folder key. Each has its own log text below.
  revisions[2].state = 3;
  revisions[4].content = "not base64!";
  revisions[6] = sealed_revision("i6", 0, key32('z'), note_data("t6"));  // key sealed under another key
  revisions[8].folder_id = "f1";  // a folder the service no longer has
  // The folder list comes back empty and the single folder is refused too, so no folder key can be
  // found for i8. That costs i8 alone, not the whole call.
  items_->answers["kivo/v1/share/s1/folder"] = {200, R"({"Code":1000,"Folders":{"Folders":[],"LastToken":null}})"};
  items_->answers["kivo/v1/share/s1/folder/f1"] = {422, R"({"Code":2501})"};
  revisions[10].flags = 9;
  // Zero is a real time, not a missing one: it must read as 1970, while i0, which sets no last
  // use, must have none.
  revisions[10].last_use_time = 0;
  // A time that cannot be shown as given must not drop the item: i10 still opens, with the year
  // 0000 as its create time.
  revisions[10].create_time = 253402207201;
  auto [opened, log] = logged(open_items(client_, "s1", std::move(revisions)));
  ASSERT_TRUE(opened) << chain(opened.error());
  std::vector<std::string> want;
  // 25 revisions less the four broken ones leave 21, in input order even though several are opened
  // at the same time.
  for (int i = 0; i < 25; ++i) {
    if (i != 2 && i != 4 && i != 6 && i != 8) want.push_back("i" + std::to_string(i));
  }
  EXPECT_EQ(ids(*opened), want);
  // Leaving an item out is silent in the result, so the log is the one place that tells which item
  // failed and why.
  EXPECT_NE(log.find("Error parsing item state for item i2: Invalid item state value: 3"), std::string::npos) << log;
  EXPECT_NE(log.find("Error decoding item content for item i4: Error decoding base64 data"), std::string::npos) << log;
  EXPECT_NE(log.find("Error decrypting item key: Error"), std::string::npos) << log;
  EXPECT_NE(log.find("Error getting item key for item i6: Error decrypting item key"), std::string::npos) << log;
  EXPECT_NE(log.find("Error getting item key for item i8: Error getting opened folder key: Error getting folder "
                     "revision: Could not perform operation. Reason: NotExists"),
            std::string::npos)
      << log;
  const Item& first = (*opened)[0].item;
  EXPECT_EQ(first.share_id, "s1");
  EXPECT_EQ(first.vault_id, "v-s1");
  EXPECT_EQ(first.content, note_data("t0"));
  EXPECT_EQ(format_civil_date_time(first.create_time), "2023-11-14T22:13:20");
  EXPECT_FALSE(first.last_use_time);
  // key32('i') is the item key sealed_revision uses unless it is given another. It comes back
  // unwrapped next to the item.
  EXPECT_EQ((*opened)[0].item_key.key, base::SecretBytes::from_string(key32('i')));
  EXPECT_EQ((*opened)[1].item_key.key_rotation, 1);  // rotated share key
  // With i2, i4, i6 and i8 gone the list runs i0, i1, i3, i5, i7, i9, i10, which puts i10 at index
  // 6.
  const Item& flagged = (*opened)[6].item;
  ASSERT_EQ(flagged.id, "i10");
  EXPECT_EQ(flagged.flags, (std::vector<ItemFlag>{ItemFlag::SkipHealthCheck, ItemFlag::ItemHasFiles}));
  EXPECT_EQ(format_civil_date_time(*flagged.last_use_time), "1970-01-01T00:00:00");
  EXPECT_EQ(format_civil_date_time(flagged.create_time), "0000-01-01T00:00:00");
}

// The wrapping key of a rotation is looked up once per worker of a call at
// most, not once per item: a listing of thousands of items must not read
// the stored share keys thousands of times.
TEST_F(ItemReadingTest, VaultShareLooksTheShareKeysUpOncePerRotationNotPerItem) {
  std::vector<api::ItemRevision> revisions;
  // Both rotations alternate through the list, so a worker that remembered just the last key would
  // look one up for nearly every item and break the bound below.
  for (int i = 0; i < 200; ++i) {
    revisions.push_back(sealed_revision("i" + std::to_string(i), i % 2, key32(i % 2 ? 'b' : 'a'),
                                        note_data("t" + std::to_string(i))));
  }
  const int loads_before = stored().loads;
  auto opened = run(open_items(client_, "s1", std::move(revisions)));
  ASSERT_TRUE(opened) << chain(opened.error());
  EXPECT_EQ(opened->size(), 200u);
  // The 2 is the number of rotations: each worker may look up each of them once. The bound does
  // not grow with the 200 items.
  EXPECT_LE(stored().loads - loads_before, 2 * static_cast<int>(kOpenItemsInFlight));
}

TEST_F(ItemReadingTest, ItemShareOpensAllOrNothing) {
  // The revision's own id is "other-id", but the opened item carries the target id of the share,
  // "t-s2".
  auto one = run(open_items(client_, "s2", {sealed_revision("other-id", 0, key32('a'), note_data("x"))}));
  ASSERT_TRUE(one) << chain(one.error());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].item.id, "t-s2");
  EXPECT_EQ((*one)[0].item.vault_id, "v-s2");

  struct Case {
    std::vector<api::ItemRevision> revisions;
    std::string chain;
  };
  auto bad_state = sealed_revision("x", 0, key32('a'), note_data("x"));
  bad_state.state = 3;
  // The item key still unwraps with 'a', but the content is taken from a revision sealed with item
  // key 'q'. This reaches the content step, which a wrong wrapping key would not.
  auto wrong_content = sealed_revision("x", 0, key32('a'), note_data("x"));
  wrong_content.content = sealed_revision("x", 0, key32('a'), note_data("x"), key32('q')).content;
  // Rotation 5 is not stored and the service lists no keys, so the lookup ends in "Could not find
  // share key for rotation".
  auto no_rotation = sealed_revision("x", 5, key32('a'), note_data("x"));
  items_->answers["kivo/v1/share/s2/key?Page=0"] = {200, keys_page({})};
  std::vector<Case> cases;
  cases.push_back({{}, "Error opening items with item_share / Item share should grant access to 1 item, and got 0"});
  // Both revisions have a bad state, yet the error is about the count: the count is checked before
  // a revision is opened.
  cases.push_back({{bad_state, bad_state},
                   "Error opening items with item_share / Item share should grant access to 1 item, and got 2"});
  // In a vault share the same bad state would only be logged and skipped. Here it is the error of
  // the call.
  cases.push_back({{bad_state},
                   "Error opening items with item_share / Error parsing item state / Invalid item state value: 3"});
  cases.push_back({{wrong_content}, "Error opening items with item_share / Error decrypting item content"});
  cases.push_back({{no_rotation}, "Error opening items with item_share / Error getting item key / Error getting "
                                  "opened share key / Could not find share key for rotation"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.chain);
    auto [opened, log] = logged(open_items(client_, "s2", std::move(c.revisions)));
    ASSERT_FALSE(opened);
    EXPECT_EQ(chain(opened.error()), c.chain);
  }
  auto missing = run(open_items(client_, "nope", {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Error getting share");
}

TEST_F(ItemReadingTest, ListingReadsEveryPageOnceThenAnswersFromTheCache) {
  auto page = [](int from, int count) {
    std::vector<api::ItemRevision> out;
    for (int i = from; i < from + count; ++i) {
      out.push_back(sealed_revision("i" + std::to_string(i), 0, key32('a'), note_data("t" + std::to_string(i))));
    }
    return out;
  };
  // The pages hold i0 to i99, i100 to i199 and i200 to i249, but i5 takes the place of i100.
  // Dropping the repeat leaves 100 + 99 + 50 = 249 items, and i101 moves up to index 100.
  auto second = page(100, 100);
  second[0] = page(5, 1)[0];  // already seen on the first page
  items_->answers["kivo/v1/share/s1/item"] = {200, items_page(page(0, 100), "t1")};
  // The second page fails after the first was read. The listing fails as a whole, but the first
  // page stays in the cache for the next attempt.
  items_->answers["kivo/v1/share/s1/item?Since=t1"] = {500, R"({"Code":2001,"Error":"boom"})"};
  auto failed = run(list_items_with_keys(client_, "s1", false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Error fetching items");
  // rfind with position 0 matches only at the start, so this is a prefix check that leaves the
  // rest of the message open.
  EXPECT_EQ(failed.error().cause()->message().rfind("Could not perform operation. Reason: ", 0), 0u);

  items_->answers["kivo/v1/share/s1/item?Since=t1"] = {200, items_page(second, "t2")};
  // 50 items are fewer than the page size of 100, so this page ends the listing although it
  // carries a token.
  items_->answers["kivo/v1/share/s1/item?Since=t2"] = {200, items_page(page(200, 50), "t3")};
  items_->sent.clear();
  auto listed = run(list_items_with_keys(client_, "s1", false));
  ASSERT_TRUE(listed) << chain(listed.error());
  ASSERT_EQ(listed->size(), 249u);
  EXPECT_EQ((*listed)[0].item.id, "i0");
  EXPECT_EQ((*listed)[100].item.id, "i101");
  EXPECT_EQ(items_->sent.size(), 2u);  // the first page came from the cache
  for (const auto& r : items_->sent) {
    EXPECT_EQ(r.query.front(), (std::pair<std::string, std::string>{"PageSize", "100"}));
  }

  items_->sent.clear();
  auto again = run(list_items(client_, "s1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 249u);
  // A finished listing is answered without a single request.
  EXPECT_TRUE(items_->sent.empty());

  // Token t3 of the last page was kept. A refresh asks from there, sends one request and adds i250
  // to the 249 cached items.
  items_->answers["kivo/v1/share/s1/item?Since=t3"] = {200, items_page(page(250, 1), "")};
  auto refreshed = run(list_items_with_keys(client_, "s1", true));
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->size(), 250u);
  ASSERT_EQ(items_->sent.size(), 1u);  // an empty LastToken ends the listing

  // Dropping the cache also drops the token, so the listing starts over: the first page, t1 and t2
  // make three requests, and the short third page ends it.
  run(invalidate_items_cache(client_, "s1"));
  items_->sent.clear();
  ASSERT_TRUE(run(list_items(client_, "s1")));
  EXPECT_EQ(items_->sent.size(), 3u);
}

// The next page is asked for while one is opened: the pages still go out
// one after the other, each with the token of the one before, the items
// come in page order, and the share keys are read for the whole listing,
// not again for each page.
TEST_F(ItemReadingTest, ListingAsksThePagesInOrderAndReadsTheKeysOnce) {
  constexpr int kPages = 5;
  for (int p = 0; p < kPages; ++p) {
    std::vector<api::ItemRevision> revisions;
    for (int i = p * 100; i < (p + 1) * 100; ++i) {
      revisions.push_back(sealed_revision("i" + std::to_string(i), i % 2, key32(i % 2 ? 'b' : 'a'),
                                          note_data("t" + std::to_string(i))));
    }
    const std::string query = p == 0 ? "" : "?Since=t" + std::to_string(p);
    // The last page is full, so only its missing token tells that the listing is over.
    const std::optional<std::string> token =
        p + 1 < kPages ? std::optional<std::string>("t" + std::to_string(p + 1)) : std::nullopt;
    items_->answers["kivo/v1/share/s1/item" + query] = {200, items_page(revisions, token)};
  }
  items_->sent.clear();
  const int loads_before = stored().loads;
  auto listed = run(list_items(client_, "s1"));
  ASSERT_TRUE(listed) << chain(listed.error());
  ASSERT_EQ(listed->size(), 100u * kPages);
  // Checks the position of each item, not just the count: pages overlap in time, but their items
  // must not mix.
  for (std::size_t i = 0; i < listed->size(); ++i) ASSERT_EQ((*listed)[i].id, "i" + std::to_string(i));
  std::vector<std::vector<std::pair<std::string, std::string>>> pages;
  for (const auto& r : items_->sent) {
    // Requests for other paths may stand between the page requests, so only those for the item
    // path are kept.
    if (r.path == "kivo/v1/share/s1/item") pages.push_back(r.query);
  }
  ASSERT_EQ(pages.size(), static_cast<std::size_t>(kPages));
  for (int p = 0; p < kPages; ++p) {
    SCOPED_TRACE(p);
    const auto& query = pages[static_cast<std::size_t>(p)];
    // The first page sends PageSize alone; a later one adds Since with the token of the page
    // before.
    ASSERT_EQ(query.size(), p == 0 ? 1u : 2u);
    if (p > 0) {
      EXPECT_EQ(query[1], (std::pair<std::string, std::string>{"Since", "t" + std::to_string(p)}));
    }
  }
  // One read per rotation for the whole listing.
  EXPECT_LE(stored().loads - loads_before, 2);
}

// A page that does not open ends the listing: the page after it may already
// be in flight, but none further is asked for, nothing of it is stored, and
// its failure is the listing's. The next listing starts from the first page.
TEST_F(ItemReadingTest, ListingStopsAtAPageThatDoesNotOpen) {
  // s2 is an item share: a full page of revisions cannot open.
  for (int p = 0; p < 3; ++p) {
    std::vector<api::ItemRevision> revisions;
    for (int i = p * 100; i < (p + 1) * 100; ++i) {
      revisions.push_back(sealed_revision("i" + std::to_string(i), 0, key32('a'), note_data("t")));
    }
    const std::string query = p == 0 ? "" : "?Since=t" + std::to_string(p);
    items_->answers["kivo/v1/share/s2/item" + query] = {200, items_page(revisions, "t" + std::to_string(p + 1))};
  }
  // The second attempt must ask for the same pages as the first. Had the failed page been stored,
  // it would start at a later token.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    items_->sent.clear();
    auto [listed, log] = logged(list_items(client_, "s2"));
    ASSERT_FALSE(listed);
    EXPECT_EQ(chain(listed.error()),
              "Error opening items / Error opening items with item_share / Item share should grant access to 1 "
              "item, and got 100");
    std::vector<std::string> since;
    for (const auto& r : items_->sent) {
      if (r.path != "kivo/v1/share/s2/item") continue;
      since.push_back(r.query.size() > 1 ? r.query[1].second : "");
    }
    // The page at t1 was already asked for when the first one failed to open; t2 must not appear.
    EXPECT_EQ(since, (std::vector<std::string>{"", "t1"}));
  }
}

TEST_F(ItemReadingTest, EmptyShareAndFullPageWithoutToken) {
  items_->answers["kivo/v1/share/s1/item"] = {200, items_page({}, std::nullopt)};
  auto empty = run(list_items(client_, "s1"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(run(list_items(client_, "s1")));
  // Two listings, one request: an empty share is remembered as read, not taken for a cache without
  // data.
  EXPECT_EQ(page_requests(), 1u);

  std::vector<api::ItemRevision> full;
  // Exactly 100 items, so the length alone would call for another page. Without a token there is
  // nothing to ask for, and the listing counts as complete.
  for (int i = 0; i < 100; ++i) full.push_back(sealed_revision("i" + std::to_string(i), 0, key32('a'), note_data("t")));
  items_->answers["kivo/v1/share/s3/item"] = {200, items_page(full, std::nullopt)};
  ASSERT_TRUE(run(list_items(client_, "s3")));
  ASSERT_TRUE(run(list_items(client_, "s3")));
  EXPECT_EQ(items_->count("kivo/v1/share/s3/item"), 1u);
}

TEST_F(ItemReadingTest, ListingRefusesAForeignCacheEntryAndBadAnswers) {
  // ItemID is a number where text is expected: the status is 200, and the parse fails.
  items_->answers["kivo/v1/share/s1/item"] = {200, R"({"Items":{"RevisionsData":[{"ItemID":1}]}})"};
  auto bad = run(list_items(client_, "s1"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Error fetching items");
  EXPECT_EQ(bad.error().cause()->message().rfind("Error parsing response body: ", 0), 0u);

  // The body is not JSON, so no service code can be read from it and the error falls back to the
  // status.
  items_->answers["kivo/v1/share/s1/item"] = {404, "not json"};
  EXPECT_EQ(chain(run(list_items(client_, "s1")).error()), "Error fetching items / Invalid status code: 404");

  // Puts a plain int where the items entry belongs. The listing must report it instead of reading
  // it as an entry or going to the service.
  run(client_.cache->insert_raw<ItemsCacheEntry>(42));
  EXPECT_EQ(run(list_items(client_, "s1")).error().message(), "Items cache entry has an unexpected type");
}

TEST_F(ItemReadingTest, OneRevisionIsFetchedByShareThenItem) {
  // A refusal with a service code still comes back from this call as the bare status, and nothing
  // about a locked session may reach stderr.
  items_->answers["kivo/v1/share/s1/item/i1"] = {422, R"({"Code":300008})"};
  ::testing::internal::CaptureStderr();
  auto locked = run(fetch_item_revision(client_, "s1", "i1"));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(locked);
  EXPECT_EQ(chain(locked.error()), "Invalid status code: 422");
  EXPECT_EQ(err.find("Session is locked"), std::string::npos);

  api::GetItemResponse one;
  one.item = sealed_revision("i1", 1, key32('b'), note_data("t"));
  items_->answers["kivo/v1/share/s1/item/i1"] = {200, base::json::to_json(one)};
  auto key = run(fetch_and_open_item_key(client_, "s1", "i1"));
  ASSERT_TRUE(key) << chain(key.error());
  EXPECT_EQ(key->key, base::SecretBytes::from_string(key32('i')));
  EXPECT_EQ(key->key_rotation, 1);
  // Two dots are refused as an identifier, and the error keeps the context of both outer calls.
  EXPECT_EQ(chain(run(fetch_and_open_item_key(client_, "s1", "..")).error()),
            "Error fetching item revision / Error fetching item / Invalid identifier: ..");
}

TEST_F(ItemReadingTest, ItemKeysOfAVaultShareAskEachRotationOnce) {
  // Seals one item key under one wrapping key. The tag must be ItemKey, the same one used for
  // opening, or the key does not open.
  auto sealed = [](char item, char wrap) {
    return base::base64_encode(*encrypt_symmetric(bytes(key32(item)), bytes(key32(wrap)), EncryptionTagKind::ItemKey));
  };
  items_->answers["kivo/v1/share/s1/item/i1/key"] = {
      200, R"({"Code":1000,"Keys":{"Keys":[{"KeyRotation":0,"Key":")" + sealed('x', 'a') +
               R"("},{"KeyRotation":1,"Key":")" + sealed('y', 'b') + R"("},{"KeyRotation":1,"Key":")" +
               sealed('z', 'b') + R"("}],"Total":3}})"};
  api::GetItemResponse one;
  one.item = sealed_revision("i1", 1, key32('b'), note_data("t"));
  items_->answers["kivo/v1/share/s1/item/i1"] = {200, base::json::to_json(one)};
  auto fetched = run(fetch_item_keys(client_, "s1", "i1"));
  ASSERT_TRUE(fetched) << chain(fetched.error());
  // The item is in no folder, so its keys are opened with the share's keys.
  EXPECT_FALSE(fetched->folder_id);
  const int loads = stored().loads;
  auto opened = run(open_item_keys(client_, "s1", std::move(*fetched)));
  ASSERT_TRUE(opened) << chain(opened.error());
  ASSERT_EQ(opened->size(), 3u);
  EXPECT_EQ((*opened)[2].key, base::SecretBytes::from_string(key32('z')));
  EXPECT_EQ((*opened)[2].key_rotation, 1);
  // Three keys but two rotations: the two of rotation 1 share a lookup.
  EXPECT_EQ(stored().loads - loads, 2);  // one wrapping key per rotation

  // An item share's keys are its share keys.
  items_->answers["kivo/v1/share/s2/key?Page=0"] = {200, keys_page({{0, "sealed"}})};
  items_->answers["kivo/v1/share/s2/key"] = items_->answers["kivo/v1/share/s2/key?Page=0"];
  auto shared = run(fetch_item_keys(client_, "s2", "anything"));
  ASSERT_TRUE(shared) << chain(shared.error());
  ASSERT_EQ(shared->keys.size(), 1u);
  auto from_db = run(open_item_keys(client_, "s2", std::move(*shared)));
  ASSERT_TRUE(from_db) << chain(from_db.error());
  EXPECT_EQ((*from_db)[0].key, base::SecretBytes::from_string(key32('a')));
  // For an item share the item id is not used to ask for keys, so no request may go to its key
  // path.
  EXPECT_EQ(items_->count("kivo/v1/share/s2/item/anything/key"), 0u);
}

// A token session opens an item share's key it has not stored yet with the
// token's key, which the client itself gives: no caller passes it along.
TEST_F(ItemReadingTest, TokenSessionOpensAnItemShareKeyThatIsNotStored) {
  client_.account_type = AccountType::PersonalAccessToken;
  int loads = 0;
  // The callback stays in client_ while its coroutine runs. It has to, because a coroutine lambda
  // reaches its captures through the closure object.
  client_.token_key = [&loads](const KivoClient&) -> asio::awaitable<base::Result<base::SecretBytes>> {
    ++loads;
    co_return base::SecretBytes::from_string(key32('t'));
  };
  // Share key 'c' is sealed under the token's key 't', with the ShareKey tag. Getting 'c' back
  // proves that the token's key was used.
  auto blob = encrypt_symmetric(bytes(key32('c')), bytes(key32('t')), EncryptionTagKind::ShareKey);
  ASSERT_TRUE(blob);
  items_->answers["kivo/v1/share/s2/key?Page=0"] = {200, keys_page({{2, std::string(blob->begin(), blob->end())}})};
  items_->answers["kivo/v1/share/s2/key"] = items_->answers["kivo/v1/share/s2/key?Page=0"];
  auto shared = run(fetch_item_keys(client_, "s2", "anything"));
  ASSERT_TRUE(shared) << chain(shared.error());
  auto opened = run(open_item_keys(client_, "s2", std::move(*shared)));
  ASSERT_TRUE(opened) << chain(opened.error());
  ASSERT_EQ(opened->size(), 1u);
  EXPECT_EQ((*opened)[0].key, base::SecretBytes::from_string(key32('c')));
  EXPECT_EQ((*opened)[0].key_rotation, 2);
  EXPECT_EQ(loads, 1);
}

TEST_F(ItemReadingTest, ItemKeyEncryptionForAFolder) {
  std::vector<OpenedItemKey> keys;
  keys.push_back({base::SecretBytes::from_string(key32('k')), 3});
  auto sealed = encrypt_item_key(keys, bytes(key32('f')));
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 1u);
  EXPECT_EQ((*sealed)[0].second, 3);
  // The pair holds the sealed key as base64 and the rotation, which is carried over unchanged.
  auto blob = base::base64_decode((*sealed)[0].first);
  EXPECT_EQ(decrypt_symmetric(*blob, bytes(key32('f')), EncryptionTagKind::ItemKey)->view(), key32('k'));
  // The wrapping key is used only when there is something to seal: the unusable key "short" passes
  // with an empty list and fails with one entry.
  EXPECT_TRUE(encrypt_item_key({}, bytes("short"))->empty());
  EXPECT_EQ(encrypt_item_key(keys, bytes("short")).error().message(), "Error encrypting item key");
}

}  // namespace
}  // namespace kivo
