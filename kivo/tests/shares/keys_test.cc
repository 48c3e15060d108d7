/*
 * Drives get_share_keys through a fake sender that answers by path and page, then checks the keys
 * returned, the requests sent and the error chain. Most tests call it twice, because the second
 * call reveals whether the first one filled the cache. A successful fetch must be kept and served
 * as copies, while a failed one must leave nothing behind. The last test uses the cache directly
 * with a fetch it can hold back, to show that overlapping callers share one request.
 */
#include "kivo/shares/keys.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "kivo/testing/shares/fakes.h"

namespace kivo {
namespace {

using namespace testing_support;

// The S in the path is the share ID passed to get_share_keys in these tests. Answers add "?Page=N"
// to it, while request counts use the bare path and so cover all pages.
constexpr std::string_view kPath = "kivo/v1/share/S/key";

// Makes keys with consecutive numbers in their text, so a lost, repeated or misplaced page shows
// up at the ends of the result. The modulo keeps the rotation within 0 to 255, the range the
// response parser accepts.
std::vector<std::pair<int, std::string>> numbered(int from, int count) {
  std::vector<std::pair<int, std::string>> keys;
  for (int i = from; i < from + count; ++i) keys.emplace_back(i % 256, "key-" + std::to_string(i));
  return keys;
}

class ShareKeysTest : public ShareTest {
 public:
  // Prepares one answer per page, with numbering that runs on across pages: sizes 100, 100, 50
  // give key-0 to key-99, key-100 to key-199 and key-200 to key-249. The 9999 matches none of the
  // sizes used, so a fetch that relied on it would not pass.
  void pages(const std::vector<int>& sizes) {
    int from = 0;
    for (std::size_t p = 0; p < sizes.size(); ++p) {
      sender_->answers[std::string(kPath) + "?Page=" + std::to_string(p)] = {200, keys_page(numbered(from, sizes[p]), 9999)};
      from += sizes[p];
    }
  }
};

TEST(Pagination, DebugForm) {
  EXPECT_EQ(to_debug_string(Pagination{}), "Pagination { page_size: 100, page: 0 }");
  EXPECT_EQ(to_debug_string(Pagination{100, 2}), "Pagination { page_size: 100, page: 2 }");
}

// The fetch stops at the first page with fewer keys than the page size;
// the service's Total plays no part.
struct PagingCase {
  // The sizes in pages are what the service returns for page 0, 1 and so on; requests and keys are
  // the totals expected after the whole fetch.
  const char* name;
  std::vector<int> pages;
  std::size_t requests;
  std::size_t keys;
};

TEST_F(ShareKeysTest, PagesUntilAShortPage) {
  // A full page cannot show that it was the last, so exactly 100 keys cost a second request that
  // comes back empty. The 101 row shows that the test is "fewer than 100" and not "different from
  // 100": the fetch goes on, and the 3 keys of the next page end it at 104.
  const PagingCase cases[] = {
      {"no keys: one request", {0}, 1, 0},
      {"99 keys", {99}, 1, 99},
      {"exactly 100: a second, empty page", {100, 0}, 2, 100},
      {"250 keys: 100, 100, 50", {100, 100, 50}, 3, 250},
      {"an oversized page does not stop", {101, 3}, 2, 104},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row asks for the same share, so without a reset it would be served from the previous
    // row's cache and its request count would be off.
    reset();
    pages(c.pages);
    auto keys = run(get_share_keys(client_, "S"));
    ASSERT_TRUE(keys) << chain(keys.error());
    EXPECT_EQ(keys->size(), c.keys);
    EXPECT_EQ(sender_->count(kPath), c.requests);
    // Pages are requested one after another from 0, so a request's position in the sent list is
    // also its page number.
    for (std::size_t i = 0; i < sender_->sent.size(); ++i) {
      EXPECT_EQ(sender_->sent[i].query,
                (std::vector<std::pair<std::string, std::string>>{{"Page", std::to_string(i)}, {"PageSize", "100"}}));
    }
    // front() and back() need at least one key, and the first row returns none.
    if (!keys->empty()) {
      EXPECT_EQ(keys->front().key.view(), "key-0");
      EXPECT_EQ(keys->back().key.view(), "key-" + std::to_string(c.keys - 1));
    }
    // The second call is served from the cache.
    auto again = run(get_share_keys(client_, "S"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), c.keys);
    EXPECT_EQ(sender_->count(kPath), c.requests);
  }
}

TEST_F(ShareKeysTest, KeepsTheServiceOrderAndHandsOutCopies) {
  // The rotations 3, 1, 2 are neither ascending nor descending, so sorting in either direction
  // would be noticed. Three keys make a short page, so page 0 is the only answer needed.
  sender_->answers[std::string(kPath) + "?Page=0"] = {200, keys_page({{3, "c"}, {1, "a"}, {2, "b"}})};
  auto keys = run(get_share_keys(client_, "S"));
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_EQ((*keys)[0].key_rotation, 3);
  EXPECT_EQ((*keys)[1].key_rotation, 1);
  // Wipes the caller's copy. If the cache shared its buffer with callers, the next call would
  // return a wiped key.
  zeroize_key_buffer((*keys)[0]);
  auto again = run(get_share_keys(client_, "S"));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].key.view(), "c");
  EXPECT_EQ((*again)[0].key_rotation, 3);
}

// error is the expected start of the error chain, whose messages are joined with " / ".
struct KeyFailureCase {
  const char* name;
  std::map<std::string, RoutedSender::Answer> answers;
  std::string error;
};

TEST_F(ShareKeysTest, FailuresStoreNothing) {
  const std::string p0 = std::string(kPath) + "?Page=0", p1 = std::string(kPath) + "?Page=1",
                    p2 = std::string(kPath) + "?Page=2";
  // The first key is well formed; the second has three base64 characters, one short of a full
  // group of four. One bad key must fail the whole fetch and not just be left out.
  const std::string bad_base64 = R"({"ShareKeys":{"Keys":[{"KeyRotation":1,"Key":"a2V5","CreateTime":1},)"
                                 R"({"KeyRotation":2,"Key":"a2V","CreateTime":1}],"Total":2}})";
  // In the first row pages 0 and 1 are full, so 200 keys have already arrived when page 2 fails,
  // and none of them may be kept. The rotations 256 and -1 lie just outside the accepted range on
  // either side.
  const KeyFailureCase cases[] = {
      {"failing status on page 2",
       {{p0, {200, keys_page(numbered(0, 100))}}, {p1, {200, keys_page(numbered(100, 100))}}, {p2, {500, "oops"}}},
       "Error requesting share keys / Invalid status code: 500 Internal Server Error"},
      {"named code", {{p0, {422, R"({"Code":2501})"}}},
       "Error requesting share keys / Could not perform operation. Reason: NotExists"},
      {"rotation above 255", {{p0, {200, R"({"ShareKeys":{"Keys":[{"KeyRotation":256,"Key":"a2V5","CreateTime":1}],"Total":1}})"}}},
       "Error requesting share keys / Error parsing response body: error in response: "},
      {"negative rotation", {{p0, {200, R"({"ShareKeys":{"Keys":[{"KeyRotation":-1,"Key":"a2V5","CreateTime":1}],"Total":1}})"}}},
       "Error requesting share keys / Error parsing response body: error in response: "},
      {"missing Total", {{p0, {200, R"({"ShareKeys":{"Keys":[]}})"}}},
       "Error requesting share keys / Error parsing response body: error in response: missing field `Total`"},
      {"one key not base64", {{p0, {200, bad_base64}}}, "Error decoding ShareKey key / Error decoding base64 data / "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    sender_->answers = c.answers;
    auto keys = run(get_share_keys(client_, "S"));
    ASSERT_FALSE(keys);
    // Compares only as much of the chain as the row gives, so rows ending in a separator leave the
    // parser's own wording open.
    EXPECT_EQ(chain(keys.error()).substr(0, c.error.size()), c.error);
    // Nothing was kept: the next call starts again from page 0.
    std::size_t before = sender_->sent.size();
    // Replaces all answers with a single short page, so a retry that starts at page 0 needs
    // exactly one more request. A retry that resumed later would find no answer.
    sender_->answers = {{p0, {200, keys_page({{1, "k"}})}}};
    auto retry = run(get_share_keys(client_, "S"));
    ASSERT_TRUE(retry) << chain(retry.error());
    ASSERT_EQ(sender_->sent.size(), before + 1);
    EXPECT_EQ(sender_->sent.back().query.front().second, "0");
  }
}

TEST_F(ShareKeysTest, SendFailureCarriesBothContexts) {
  // A failure to send gets one more context message, about getting the page, than the failing
  // status codes above.
  sender_->send_failure = no_active_session();
  auto keys = run(get_share_keys(client_, "S"));
  ASSERT_FALSE(keys);
  EXPECT_EQ(chain(keys.error()), "Error requesting share keys / Error getting page for share keys / No active session");
}

TEST_F(ShareKeysTest, AnotherTypeUnderTheEntryIsAnError) {
  // Stores a plain string in the place where the key cache belongs. The call must report this and
  // not overwrite the value or fetch around it.
  run(client_.cache->insert_raw<ShareKeyCacheEntry>(std::string("not a cache")));
  auto keys = run(get_share_keys(client_, "S"));
  ASSERT_FALSE(keys);
  EXPECT_EQ(chain(keys.error()), "ShareKeyCache has an unexpected type");
}

// A fetch that waits until released, so that a second caller arrives while
// the first is fetching.
TEST(ShareKeyCacheTest, ConcurrentCallersShareOneFetch) {
  // Several worker threads are needed for the callers to overlap for real, which is also why the
  // fetch counter is atomic.
  auto rt = std::move(*base::Runtime::build(4, 4));
  ShareKeyCache cache;
  std::atomic<int> fetches{0};
  auto gate = std::make_shared<base::AsyncMutex>();
  // The lock is taken before any caller starts, so the first fetch is sure to stop at it.
  auto held = rt->block_on([](std::shared_ptr<base::AsyncMutex> g) -> asio::awaitable<base::AsyncMutex::Guard> {
    co_return co_await g->lock();
  }(gate));
  ShareKeyCache::Fetch fetch = [&fetches, gate]() -> asio::awaitable<base::Result<std::vector<ShareKey>>> {
    // Counted before the wait, so a second fetch would be noticed even while it is still blocked.
    ++fetches;
    auto wait = co_await gate->lock();
    std::vector<ShareKey> keys;
    keys.push_back(ShareKey{base::SecretBytes::from_string("k"), 4});
    co_return keys;
  };
  auto call = [&]() -> asio::awaitable<base::Result<std::vector<ShareKey>>> {
    co_return co_await cache.get_or_fetch("S", fetch);
  };
  using namespace asio::experimental::awaitable_operators;
  // The lambda's captures live in a temporary that lasts until the end of this statement, and
  // block_on does not return before the coroutine is done, so the references stay valid.
  auto both = rt->block_on([&]() -> asio::awaitable<std::size_t> {
    auto release = [&]() -> asio::awaitable<base::Result<std::vector<ShareKey>>> {
      // The pause gives both callers time to arrive while the fetch is held. With an early release
      // the second caller could simply find a filled cache, and the overlap would go untested.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::use_awaitable);
      held.unlock();
      co_return std::vector<ShareKey>{};
    };
    // Runs all three side by side and waits for all of them. Errors travel as result values and
    // not as exceptions, so a failing caller does not cancel the others.
    auto [a, b, c] = co_await (call() && call() && release());
    // A failed caller adds 0, so a sum of 2 means that both callers got their one key.
    co_return (a ? a->size() : 0) + (b ? b->size() : 0);
  }());
  EXPECT_EQ(both, 2u);
  EXPECT_EQ(fetches.load(), 1);
  rt->shutdown();
}

}  // namespace
}  // namespace kivo
