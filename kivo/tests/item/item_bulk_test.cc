// The bulk item frame (duplicates, per-entry permission, grouping by share,
// chunks of 100, batch errors spread over their entries) through trash,
// restore and the move to another vault, against scripted answers.
#include <gtest/gtest.h>

#include <atomic>

#include "base/encoding.h"
#include "base/json_value.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/item/bulk.h"
#include "kivo/item/list.h"
#include "kivo/item/move.h"
#include "kivo/item/trash.h"
#include "kivo/testing/item/fakes.h"

namespace kivo {
namespace {

using namespace testing_support;

// Turns the three possible results into one comparable string: the error chain for a failure,
// "id:" and the value when an identifier came back, and "ok" for a success without one.
std::string outcome(const BulkItemResult& r) {
  if (!r) return chain(r.error());
  return *r ? "id:" + **r : "ok";
}

std::vector<BulkItemEntry> entries_of(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  std::vector<BulkItemEntry> out;
  for (auto [s, i] : pairs) out.push_back({s, i});
  return out;
}

// Both share and item must match. Entries 2 and 4 repeat ("a", "1") and point to its first
// position, 0; ("b", "1") and ("a", "2") each share only one half and stay unmarked. The index of
// an unmarked entry is 0 too, so it means nothing without the flag.
TEST(BulkFrame, DuplicatesAreTheSamePairOnly) {
  const auto marks = find_duplicate_entries(entries_of({{"a", "1"}, {"b", "1"}, {"a", "1"}, {"a", "2"}, {"a", "1"}}));
  const std::vector<DuplicateMark> want = {{false, 0}, {false, 0}, {true, 0}, {false, 0}, {true, 0}};
  EXPECT_EQ(marks, want);
}

// Payloads keep their order inside a group although another share came between them: A gets 0 and
// 2. Chunking 250 values leaves a short last chunk of 50 and no empty one.
TEST(BulkFrame, GroupsInFirstOccurrenceOrderAndChunksOfAHundred) {
  auto groups = group_items_by_share<int>({{"A", 0}, {"B", 1}, {"A", 2}});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].share_id, "A");
  EXPECT_EQ(groups[0].payloads, (std::vector<int>{0, 2}));
  EXPECT_EQ(groups[1].payloads, (std::vector<int>{1}));

  std::vector<int> many(250);
  std::vector<std::size_t> sizes;
  for (const auto& chunk : chunk_list<int>(many, kBulkChunkSize)) sizes.push_back(chunk.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
}

// One batch error has to serve several entries. All but the last get a flattened copy, its links
// joined by ": " into a single message; the last gets the original chain, which shows here as
// "batch / cause".
TEST(BulkFrame, BatchErrorAndDuplicatesGetFlattenedCopies) {
  auto errors = fail_all_items(base::Error("cause").context("batch"), 3);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(chain(errors[0]), "batch: cause");
  EXPECT_EQ(chain(errors[1]), "batch: cause");
  EXPECT_EQ(chain(errors[2]), "batch / cause");
  EXPECT_TRUE(fail_all_items(base::Error("x"), 0).empty());

  std::vector<BulkItemResult> results = {BulkItemResult(std::string("new")), base::fail(base::Error("c").context("e")),
                                         BulkItemResult(std::nullopt), BulkItemResult(std::nullopt)};
  // The marks overwrite the results at repeated positions: entry 2 takes a flattened copy of the
  // error at 1, and entry 3 takes the identifier at 0. The empty values they held before are
  // placeholders.
  merge_batch_results(results, std::vector<DuplicateMark>{{false, 0}, {false, 0}, {true, 1}, {true, 0}});
  EXPECT_EQ(outcome(results[2]), "e: c");
  EXPECT_EQ(outcome(results[3]), "id:new");
  // An empty result list becomes an error rather than a read past its end.
  EXPECT_EQ(outcome(first_bulk_result({})), "Missing result for item");
}

// Answers by path; requests to `fail_path` fail to send from the
// `fail_from`-th one (0-based), `fail_count` of them.
class BulkSender final : public ScriptedSender {
 public:
  std::string fail_path;
  // With these defaults the first 1000 requests to the path fail. A test narrows the window to hit
  // one chunk: from 1, count 1, lets the first through, fails the second and lets the third
  // through.
  int fail_from = 0;
  int fail_count = 1000;
  mutable std::atomic<int> fail_seen{0};
  // Only Page becomes part of the key. Other parameters, such as Since, are ignored here, so a
  // first listing and a continued one get the same answer and can be told apart only by their
  // recorded query.
  std::string route(const SentRequest& r) const override {
    for (const auto& [k, v] : r.query) {
      if (k == "Page") return r.path + "?Page=" + v;
    }
    return r.path;
  }
  asio::awaitable<base::Result<tavik::HttpRes>> send(tavik::HttpReq req, const tavik::SdkVersion& sdk) const override {
    // Requests to other paths get -1, which lies below any window starting at 0 or later, and they
    // do not advance the counter. The request is read here because it is moved away further down.
    const int seen = sent_request(req).path == fail_path ? fail_seen++ : -1;
    if (seen >= fail_from && seen < fail_from + fail_count) {
      // A failed request is recorded as well, so tests can check which items a lost chunk held.
      // The lock guards the shared list, and nothing is awaited while it is held.
      std::lock_guard lock(mu);
      sent.push_back(sent_request(req));
      co_return base::fail("connection reset");
    }
    co_return co_await ScriptedSender::send(std::move(req), sdk);
  }
};

std::string user_access() {
  return R"({"Code":1000,"Access":{"Plan":{"Type":"plus","InternalName":"p","DisplayName":"P","ManageSubscription":false,)"
         R"("SubscriptionRenewal":false,"HideUpgrade":false,"ManageAlias":false,"StorageAllowed":false,)"
         R"("StorageMaxFileSize":0,"StorageUsed":0,"StorageQuota":0},"Monitor":{"OstrelAddress":false,"Aliases":false},)"
         R"("PendingInvites":0,"WaitingNewUserInvites":0,"UserData":{"DefaultShareID":null,"AliasSyncEnabled":false,)"
         R"("PendingAliasToSync":0}}})";
}

// Vault shares s1 and s3 and the item share s2, each with share key 'a'
// (rotation 0); items are answered as revisions sealed under it.
class BulkTest : public ItemSharesTest {
 public:
  void SetUp() override {
    install_item_test_logger();
    rt_ = std::move(*base::Runtime::build(4, 4));
    features_ = std::make_shared<ShareFeatures>();
    sender = std::make_shared<BulkSender>();
    client_ = scripted_client(features_, sender);
    // The second argument sets the kind of share: 1 for the vault shares s1, s3 and d1, 2 for the
    // item shares s2 and d2. d1 and d2 serve as move destinations, one accepted and one refused.
    sender->answers["kivo/v1/share"] = {200, shares_body({share_json("s1", 1), share_json("s2", 2), share_json("s3", 1),
                                                          share_json("d1", 1), share_json("d2", 2)})};
    sender->answers["kivo/v1/user/access"] = {200, user_access()};
    for (const char* share : {"s1", "s2", "s3", "d1", "d2"}) stored().rows[share][0] = key32('a');
    // Gives d1 a second share key, rotation 1, which differs from rotation 0. That lets the move
    // test prove that the newest key was used.
    stored().rows["d1"][1] = key32('d');
    sender->answers["kivo/v1/share/d1/key?Page=0"] = {200, keys_page({{0, "k0"}, {1, "k1"}})};
    for (const char* share : {"s1", "s3"}) {
      sender->answers[std::string("kivo/v1/share/") + share + "/item/trash"] = {200, R"({"Code":1000})"};
      sender->answers[std::string("kivo/v1/share/") + share + "/item/untrash"] = {200, R"({"Code":1000})"};
    }
  }

  // Scripts both reads an operation may make for an item: the revision, with the state and
  // revision number the checks look at, and the key list. Both rest on item key 'i' sealed under
  // share key 'a', rotation 0. Adding the same item again replaces its answers.
  void add_item(const std::string& share, const std::string& id, std::uint8_t state, std::uint64_t revision = 7) {
    auto r = sealed_revision(id, 0, key32('a'), note_data(id), key32('i'));
    r.state = state;
    r.revision = revision;
    api::GetItemResponse answer{r};
    sender->answers["kivo/v1/share/" + share + "/item/" + id] = {200, base::json::to_json(answer)};
    auto sealed_key = encrypt_symmetric(bytes(key32('i')), bytes(key32('a')), EncryptionTagKind::ItemKey);
    sender->answers["kivo/v1/share/" + share + "/item/" + id + "/key"] = {
        200, R"({"Code":1000,"Keys":{"Keys":[{"KeyRotation":0,"Key":")" + base::base64_encode(*sealed_key) +
                 R"("}],"Total":1}})"};
  }

  // The item lists of the requests to `path`, as sent.
  std::vector<std::vector<std::string>> sent_items(const std::string& path) {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : sender->sent) {
      if (r.path != path || !r.json_body) continue;
      auto body = base::json::parse(*r.json_body);
      std::vector<std::string> ids;
      for (const auto& e : *body->find("Items")->as_array()) ids.push_back(std::string(*e.find("ItemID")->as_string()));
      out.push_back(std::move(ids));
    }
    return out;
  }

  std::shared_ptr<BulkSender> sender;
};

// One run mixes all kinds of entries, to show that each result lands at the position of its own
// entry even though the work is regrouped by share and cut into chunks.
TEST_F(BulkTest, TrashRunCoversDuplicatesPermissionChunksAndSpreadErrors) {
  std::vector<BulkItemEntry> entries;
  for (int i = 0; i < 250; ++i) {
    add_item("s1", "i" + std::to_string(i), 1);
    entries.push_back({"s1", "i" + std::to_string(i)});
  }
  entries.push_back({"s1", "i3"});   // 250: a repeat
  entries.push_back({"s2", "x"});    // 251: an item share not for that item
  add_item("s3", "j0", 1);
  add_item("s3", "j1", 1);
  entries.push_back({"s3", "j0"});   // 252, 253: their chunk fails to send
  entries.push_back({"s3", "j1"});
  add_item("s1", "gone", 2);
  entries.push_back({"s1", "gone"});  // 254: already in the trash
  // The window is left at its defaults, so the only chunk of s3 fails while the chunks of s1 go
  // through.
  sender->fail_path = "kivo/v1/share/s3/item/trash";

  auto results = run(update_items_trash_state(client_, entries, false));
  ASSERT_EQ(results.size(), entries.size());
  for (int i = 0; i < 250; ++i) EXPECT_EQ(outcome(results[i]), "ok") << i;
  // The repeat takes over the result of entry 3 and causes no request of its own.
  EXPECT_EQ(outcome(results[250]), "ok");
  EXPECT_EQ(outcome(results[251]), "Cannot delete an item with an item share not for that item");
  // Both entries were lost with the same chunk: the first shows the flattened copy, the second and
  // last the original chain.
  EXPECT_EQ(outcome(results[252]), "Failed to send trash item request: Error sending request: connection reset");
  EXPECT_EQ(outcome(results[253]), "Failed to send trash item request / Error sending request / connection reset");
  EXPECT_EQ(outcome(results[254]),
            "Error creating trash item request / Item must be in Active state to be trashed. Current state: Trashed");

  auto chunks = sent_items("kivo/v1/share/s1/item/trash");
  // "gone" and the repeat are dropped before chunking. Of the s1 entries 250 remain, so the chunks
  // hold 100, 100 and 50, and the last one ends with i249 and not with "gone".
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 100u);
  EXPECT_EQ(chunks[1].size(), 100u);
  EXPECT_EQ(chunks[2].size(), 50u);
  EXPECT_EQ(chunks[0].front(), "i0");
  EXPECT_EQ(chunks[2].back(), "i249");
  EXPECT_EQ(sender->count("kivo/v1/share/s1/item/i3"), 1u);  // the repeat is fetched once
  // The item share entry is refused from the share alone, before its item is fetched.
  EXPECT_EQ(sender->count("kivo/v1/share/s2/item/x"), 0u);
  EXPECT_EQ(sent_items("kivo/v1/share/s3/item/trash"), (std::vector<std::vector<std::string>>{{"j0", "j1"}}));
}

struct StateCase {
  std::string_view name;
  bool untrash;
  std::uint8_t state;
  std::string want;
};

// googletest finds this overload by argument type and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class TrashState : public BulkTest, public ::testing::WithParamInterface<StateCase> {};
// The state comes from a fresh read of the item, and a wrong or unknown state must stop the call
// before anything is written.
TEST_P(TrashState, ChecksTheFreshStateBeforeSending) {
  const auto& c = GetParam();
  add_item("s1", "it", c.state, 9);
  auto result = run(c.untrash ? untrash_item(client_, "s1", "it") : trash_item(client_, "s1", "it"));
  EXPECT_EQ(result ? std::string("ok") : chain(result.error()), c.want);
  const std::string path = std::string("kivo/v1/share/s1/item/") + (c.untrash ? "untrash" : "trash");
  if (c.want == "ok") {
    ASSERT_EQ(sender->count(path), 1u);
    // Revision 9 was set only in the scripted item, so finding it in the body proves that it was
    // taken from the fetched revision. Reading the last request also requires the write to be the
    // final thing sent.
    EXPECT_EQ(*sender->sent.back().json_body, R"({"Items":[{"ItemID":"it","Revision":9}]})");
  } else {
    EXPECT_EQ(sender->count(path), 0u);
  }
}
// The generator turns each name into part of the test's name, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    All, TrashState,
    ::testing::Values(
        StateCase{"TrashActive", false, 1, "ok"}, StateCase{"UntrashTrashed", true, 2, "ok"},
        StateCase{"TrashTrashed", false, 2,
                  "Error creating trash item request / Item must be in Active state to be trashed. Current state: "
                  "Trashed"},
        StateCase{"UntrashActive", true, 1,
                  "Error creating untrash item request / Item must be in Trashed state to be trashed. Current "
                  "state: Active"},
        StateCase{"UnknownState", false, 3,
                  "Error creating trash item request / Invalid item state / Invalid item state value: 3"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(BulkTest, AWriteDropsTheShareListingSoTheNextOneStartsAfresh) {
  add_item("s1", "it", 1);
  auto listed = sealed_revision("it", 0, key32('a'), note_data("it"), key32('i'));
  sender->answers["kivo/v1/share/s1/item"] = {200, items_page({listed}, std::string("t1"))};
  // Counts listings that start from the beginning, that is GET requests on the listing path
  // without Since. The path alone would not do, because a listing continued from the cache uses
  // the same one.
  auto first_pages = [&] {
    std::size_t n = 0;
    for (const auto& r : sender->sent) {
      bool since = false;
      for (const auto& [k, v] : r.query) since |= k == "Since";
      n += r.path == "kivo/v1/share/s1/item" && r.method == tavik::Method::Get && !since;
    }
    return n;
  };
  ASSERT_TRUE(run(list_items(client_, "s1")));
  ASSERT_TRUE(run(list_items(client_, "s1")));
  EXPECT_EQ(first_pages(), 1u);  // the second listing goes on from the cache
  // After the write the cached position must be gone: the next listing starts without Since and
  // raises the count from 1 to 2.
  ASSERT_TRUE(run(trash_item(client_, "s1", "it")));
  ASSERT_TRUE(run(list_items(client_, "s1")));
  EXPECT_EQ(first_pages(), 2u);
}

// The service code is turned into a named reason, and the "stale" text of the answer is not part
// of the chain.
TEST_F(BulkTest, RefusedAnswerFailsTheChunkWithTheServiceCode) {
  add_item("s1", "it", 1);
  sender->answers["kivo/v1/share/s1/item/trash"] = {422, R"({"Code":300002,"Error":"stale"})"};
  auto result = run(trash_item(client_, "s1", "it"));
  EXPECT_EQ(chain(result.error()), "Could not perform operation. Reason: NotLatestRevision");
  // A 200 status is not enough: the code in the body is checked too, and 1001 is refused where the
  // other answers here carry 1000.
  sender->answers["kivo/v1/share/s1/item/trash"] = {200, R"({"Code":1001})"};
  EXPECT_EQ(chain(run(trash_item(client_, "s1", "it")).error()), "Invalid result code: 1001");
}

TEST_F(BulkTest, MoveSealsEveryKeyUnderTheNewestDestinationKeyAndTakesIdsInOrder) {
  std::vector<BulkItemEntry> entries;
  std::string answer = R"({"Code":1000,"Items":[)";
  for (int i = 0; i < 3; ++i) {
    add_item("s1", "m" + std::to_string(i), 1);
    entries.push_back({"s1", "m" + std::to_string(i)});
  }
  // The answer names two of the three items.
  for (int i = 0; i < 2; ++i) {
    // The new revisions are sealed under key 'd' with rotation 1, the newest share key of the
    // destination.
    auto r = sealed_revision("new" + std::to_string(i), 1, key32('d'), note_data("n"));
    answer += (i ? "," : "") + base::json::to_json(r);
  }
  sender->answers["kivo/v1/share/s1/item/share"] = {200, answer + "]}"};
  auto results = run(move_items(client_, entries, "d1"));
  ASSERT_TRUE(results) << chain(results.error());
  // Identifiers are matched to entries by position, since the answer does not name the old items.
  // The third entry still counts as moved, only without an identifier.
  EXPECT_EQ(outcome((*results)[0]), "id:new0");
  EXPECT_EQ(outcome((*results)[1]), "id:new1");
  EXPECT_EQ(outcome((*results)[2]), "ok");  // beyond the answer: left empty

  ASSERT_EQ(sender->count("kivo/v1/share/s1/item/share"), 1u);
  // Points into the recorded requests, so it is read before the next call adds to them.
  const SentRequest* move = nullptr;
  for (const auto& r : sender->sent) {
    if (r.path == "kivo/v1/share/s1/item/share") move = &r;
  }
  auto body = base::json::parse(*move->json_body);
  EXPECT_EQ(*body->find("ShareID")->as_string(), "d1");
  const auto& first_keys = *body->find("Items")->as_array()->at(0).find("ItemKeys")->as_array();
  ASSERT_EQ(first_keys.size(), 1u);
  // The rotation sent is that of the item's own key entry, 0, and not the destination's rotation
  // 1. Opening the blob with 'd' then gives back 'i': the item key is kept and only its wrapping
  // changes.
  EXPECT_EQ(*first_keys[0].find("KeyRotation")->as_u64(), 0u);
  auto blob = base::base64_decode(*first_keys[0].find("Key")->as_string());
  auto opened = decrypt_symmetric(*blob, bytes(key32('d')), EncryptionTagKind::ItemKey);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), key32('i'));

  // One item and an answer without it: the single move reports the missing identifier.
  sender->answers["kivo/v1/share/s1/item/share"] = {200, R"({"Code":1000,"Items":[]})"};
  // The bulk move accepts a missing identifier and leaves it empty, but the single move has to
  // return one and so turns the same gap into an error.
  EXPECT_EQ(chain(run(move_item(client_, "s1", "m2", "d1")).error()), "Error getting new item id");
}

TEST_F(BulkTest, MoveDestinationChecksFailTheWholeCall) {
  add_item("s1", "m", 1);
  // The entry itself could not be moved either, as s2 is an item share. The destination error must
  // win and fail the whole call instead of a single entry.
  auto into_item_share = run(move_items(client_, entries_of({{"s2", "refused"}}), "d2"));
  EXPECT_EQ(chain(into_item_share.error()), "Cannot create an item with an item share");

  // An empty key list fails the move although keys for d1 are still in the stored rows, and it
  // does so before any move request is sent.
  sender->answers["kivo/v1/share/d1/key?Page=0"] = {200, keys_page({})};
  auto no_keys = run(move_item(client_, "s1", "m", "d1"));
  EXPECT_EQ(chain(no_keys.error()), "Error creating move item request body / Error getting destination share key");
  EXPECT_EQ(sender->count("kivo/v1/share/s1/item/share"), 0u);
}

TEST_F(BulkTest, MoveChunkThatFailsToSendFailsOnlyItsItems) {
  std::vector<BulkItemEntry> entries;
  std::string answer = R"({"Code":1000,"Items":[)";
  for (int i = 0; i < 250; ++i) {
    add_item("s1", "m" + std::to_string(i), 1);
    entries.push_back({"s1", "m" + std::to_string(i)});
    // Scripts 100 identifiers, n0 to n99, enough for a full chunk. Each chunk that gets through
    // receives this same answer.
    if (i < 100) answer += (i ? "," : "") + base::json::to_json(sealed_revision("n" + std::to_string(i), 1, key32('d'), note_data("n")));
  }
  sender->answers["kivo/v1/share/s1/item/share"] = {200, answer + "]}"};
  sender->fail_path = "kivo/v1/share/s1/item/share";
  sender->fail_from = 1;  // the second chunk only
  sender->fail_count = 1;
  auto results = run(move_items(client_, entries, "d1"));
  ASSERT_TRUE(results);
  EXPECT_EQ(outcome((*results)[0]), "id:n0");
  // The second chunk covers entries 100 to 199. Its last entry, 199, holds the original chain and
  // the ones before it flattened copies.
  EXPECT_EQ(outcome((*results)[100]), "Error sending item move request: Error sending request: connection reset");
  EXPECT_EQ(outcome((*results)[199]), "Error sending item move request / Error sending request / connection reset");
  // Positions count from the start of each chunk, so entry 200 takes the first identifier again.
  // The third chunk has 50 items, and the other 50 identifiers go unused.
  EXPECT_EQ(outcome((*results)[200]), "id:n0");  // the third chunk's answer, read afresh
  auto chunks = sent_items("kivo/v1/share/s1/item/share");
  // The lost chunk is recorded too, and the third was still sent after it: one failed chunk does
  // not end the run.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2].size(), 50u);
}

}  // namespace
}  // namespace kivo
