// The sender pool over real connections to the script server: which entry
// is handed out, which are discarded, and what repooling and unpooling
// change.
#include "transport/pool.h"

#include <gtest/gtest.h>

#include "internal.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using detail::Connection;
using detail::PooledSender;
using detail::SenderPool;

// Time is passed to the pool as nanoseconds, so the tests age a connection by hours with plain
// arithmetic and no sleeping.
constexpr std::int64_t kStart = 1'700'000'000'000'000'000;
constexpr std::int64_t kSecond = 1'000'000'000;

Server h1_endpoint() { return testing::https_server(testing::script_server().h1); }
Server h2_endpoint() { return testing::https_server(testing::script_server().h2); }

// The settings are built on the first call and shared by all later ones, so one driver serves the
// connections of the whole suite.
Connection dial(const Server& server) {
  static auto settings = testing::test_settings();
  auto conn = testing::run_on_strand(detail::connect_to_server(settings, testing::api_target(*settings), server));
  EXPECT_TRUE(conn) << conn.error().text();
  return std::move(*conn);
}

// The pool's lock is awaited on a strand, then its guard is moved into take_sender, so the lookup
// runs under the lock taken here. `take_busy` says whether the caller accepts a connection that is
// still in use.
std::optional<PooledSender> take(SenderPool& pool, const Server& endpoint, std::int64_t now, bool take_busy) {
  auto guard = testing::run_on_strand(pool.lock_pool());
  return pool.take_sender(std::move(guard), endpoint, now, take_busy);
}

// Takes the lock in the same way as take(). The handle it returns counts as a use of the
// connection until it is released or destroyed.
PooledSender add(SenderPool& pool, const Server& endpoint, Connection conn, std::int64_t now) {
  auto guard = testing::run_on_strand(pool.lock_pool());
  return pool.add_sender(std::move(guard), endpoint, std::move(conn), now);
}

// Sends "/ok" through the handle and keeps the answer unread, so that an
// HTTP/1.1 connection stays busy while the answer lives.
detail::ExchangeResult start_exchange(const PooledSender& handle) {
  return testing::run_on_strand(detail::send_pooled(handle, new_request(Method::Get, "/ok")));
}

TEST(SenderPool, UnknownEndpointGivesNothing) {
  auto pool = std::make_shared<SenderPool>(false);
  EXPECT_FALSE(take(*pool, h1_endpoint(), kStart, true));
  EXPECT_EQ(pool->endpoint_count(), 0u);
  add(*pool, h1_endpoint(), dial(h1_endpoint()), kStart);
  // The host is the same and only the port differs, which is enough to make it another endpoint.
  // The failed lookup must not create an entry, so the count stays at 1.
  EXPECT_FALSE(take(*pool, h2_endpoint(), kStart, true));
  EXPECT_EQ(pool->endpoint_count(), 1u);
}

TEST(SenderPool, DiscardingEveryEntryRemovesTheEndpoint) {
  auto pool = std::make_shared<SenderPool>(true);
  PooledSender marked = add(*pool, h1_endpoint(), dial(h1_endpoint()), kStart);
  {
    // A dropped answer retires its connection.
    PooledSender retired = add(*pool, h1_endpoint(), dial(h1_endpoint()), kStart);
    // Destroyed at the end of this block with its body unread, just before the handle it was sent
    // through, because locals go in reverse order.
    auto unread = start_exchange(retired);
    ASSERT_TRUE(unread) << unread.error().text();
  }
  // Sets the closed flag by hand, so the pool meets an entry marked as closed without the server
  // having to close it.
  marked.closed->store(true);
  marked.release();
  // Both dead entries are still counted here: they go when the next take comes across them.
  EXPECT_EQ(pool->entry_count(h1_endpoint()), 2u);
  // Busy connections are acceptable in this call, so an empty result can only mean that both
  // entries were discarded.
  EXPECT_FALSE(take(*pool, h1_endpoint(), kStart, true));
  EXPECT_EQ(pool->endpoint_count(), 0u);
}

TEST(SenderPool, IdleLimitOfTheFailIfBusyPool) {
  auto pool = std::make_shared<SenderPool>(true);
  // Releasing the handle at once is what lets the connection count as idle from kStart.
  add(*pool, h1_endpoint(), dial(h1_endpoint()), kStart).release();
  // Exactly 90 s of idleness still passes; one nanosecond more does not.
  auto at_limit = take(*pool, h1_endpoint(), kStart + 90 * kSecond, false);
  ASSERT_TRUE(at_limit);
  EXPECT_TRUE(at_limit->fail_if_busy);
  // Must be released, or the connection would count as in use and never pass the limit. The next
  // take also relies on last_used still being kStart: had this take renewed it, only 1 ns of
  // idleness would be seen.
  at_limit->release();
  EXPECT_FALSE(take(*pool, h1_endpoint(), kStart + 90 * kSecond + 1, false));
  EXPECT_EQ(pool->endpoint_count(), 0u);

  // A connection with a handle in flight is never idle.
  PooledSender held = add(*pool, h1_endpoint(), dial(h1_endpoint()), kStart);
  // `held` is still alive, so 3600 s without a repool do not count against the 90 s limit.
  auto later = take(*pool, h1_endpoint(), kStart + 3600 * kSecond, false);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->sender, held.sender);
}

TEST(SenderPool, OneConnectionPerEndpointWithoutIdleLimit) {
  auto pool = std::make_shared<SenderPool>(false);
  add(*pool, h1_endpoint(), dial(h1_endpoint()), kStart).release();
  auto much_later = take(*pool, h1_endpoint(), kStart + 3600 * kSecond, false);
  ASSERT_TRUE(much_later);
  EXPECT_FALSE(much_later->fail_if_busy);
  // In a pool built with false the new connection replaces the earlier one, so the count below
  // stays at 1 although `much_later` still holds the old connection.
  PooledSender newer = add(*pool, h1_endpoint(), dial(h1_endpoint()), kStart);
  EXPECT_EQ(pool->entry_count(h1_endpoint()), 1u);
  auto taken = take(*pool, h1_endpoint(), kStart, false);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->sender, newer.sender);
  // The replaced connection still serves the handle that holds it.
  auto res = start_exchange(*much_later);
  ASSERT_TRUE(res) << res.error().text();
  // Reading the body to its end shows that the replaced connection carries a complete exchange,
  // not just the response head.
  auto whole = testing::run_on_strand(collect_response_body(std::move(*res)));
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::string(whole->body.begin(), whole->body.end()), "ok");
}

TEST(SenderPool, BusyConnections) {
  auto pool = std::make_shared<SenderPool>(false);
  PooledSender h1 = add(*pool, h1_endpoint(), dial(h1_endpoint()), kStart);
  PooledSender h2 = add(*pool, h2_endpoint(), dial(h2_endpoint()), kStart);
  // Both answers are kept unread until the test ends. That holds the HTTP/1.1 connection busy
  // while the takes below run.
  auto h1_unread = start_exchange(h1);
  auto h2_unread = start_exchange(h2);
  ASSERT_TRUE(h1_unread) << h1_unread.error().text();
  ASSERT_TRUE(h2_unread) << h2_unread.error().text();

  // A busy HTTP/1.1 connection goes to a caller that may wait for it...
  auto waiting = take(*pool, h1_endpoint(), kStart, true);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->sender, h1.sender);
  // ...and is skipped but kept for one that may not.
  EXPECT_FALSE(take(*pool, h1_endpoint(), kStart, false));
  EXPECT_EQ(pool->entry_count(h1_endpoint()), 1u);
  // HTTP/2 carries many exchanges at once.
  auto shared = take(*pool, h2_endpoint(), kStart, false);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->sender, h2.sender);
}

TEST(SenderPool, SecondEntryWhenTheFirstIsBusy) {
  auto pool = std::make_shared<SenderPool>(true);
  PooledSender first = add(*pool, h1_endpoint(), dial(h1_endpoint()), kStart);
  auto unread = start_exchange(first);
  ASSERT_TRUE(unread) << unread.error().text();
  // The same kind of add that replaces an entry in a pool built with false adds a second one here.
  PooledSender second = add(*pool, h1_endpoint(), dial(h1_endpoint()), kStart);
  EXPECT_EQ(pool->entry_count(h1_endpoint()), 2u);
  auto taken = take(*pool, h1_endpoint(), kStart, false);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->sender, second.sender);
  // Being skipped for busyness costs an entry nothing: the first is still pooled beside the
  // second.
  EXPECT_EQ(pool->entry_count(h1_endpoint()), 2u);
}

TEST(SenderPool, RepoolAndUnpoolOfADiscardedEntryChangeNothing) {
  auto pool = std::make_shared<SenderPool>(false);
  PooledSender replaced = add(*pool, h1_endpoint(), dial(h1_endpoint()), kStart);
  // Pushes `replaced` out of the pool, so from here on that handle belongs to a discarded entry.
  PooledSender current = add(*pool, h1_endpoint(), dial(h1_endpoint()), kStart);
  // Kept apart because `current` is moved away further down, while its usage record is still to be
  // checked.
  auto usage = current.usage;
  // The time is 5 s later on purpose: if the stale handle reached the current entry, last_used
  // would show it.
  testing::run_on_strand(detail::repool_sender(std::move(replaced), kStart + 5 * kSecond));
  EXPECT_EQ(pool->entry_count(h1_endpoint()), 1u);
  {
    // last_used is shared with the pool's side and is read under the usage record's own lock.
    std::lock_guard lock(usage->lock);
    EXPECT_EQ(usage->last_used, kStart);
  }
  // Displaces `current` in turn, so the unpool that follows comes from a stale handle and must
  // leave this entry in place.
  PooledSender again = add(*pool, h1_endpoint(), dial(h1_endpoint()), kStart);
  testing::run_on_strand(detail::unpool_sender(std::move(current)));
  EXPECT_EQ(pool->entry_count(h1_endpoint()), 1u);
  // The entry's own handle does change it.
  testing::run_on_strand(detail::repool_sender(std::move(again), kStart + 5 * kSecond));
  auto taken = take(*pool, h1_endpoint(), kStart, false);
  ASSERT_TRUE(taken);
  {
    std::lock_guard lock(taken->usage->lock);
    EXPECT_EQ(taken->usage->last_used, kStart + 5 * kSecond);
  }
  // A handle obtained by take has the same power over the entry as the one add returned. With the
  // last entry gone the endpoint goes too.
  testing::run_on_strand(detail::unpool_sender(std::move(*taken)));
  EXPECT_EQ(pool->endpoint_count(), 0u);
}

TEST(SenderPool, FailIfBusyHandleDoesNotWait) {
  auto pool = std::make_shared<SenderPool>(true);
  PooledSender handle = add(*pool, h1_endpoint(), dial(h1_endpoint()), kStart);
  auto unread = start_exchange(handle);
  ASSERT_TRUE(unread) << unread.error().text();
  // Both rounds must fail alike: the handle comes from a pool built with true, so it refuses to
  // wait even when the request itself carries no mark.
  for (bool marked : {false, true}) {
    HttpReq req = new_request(Method::Get, "/ok");
    if (marked) insert_fail_if_busy(req.extensions);
    auto busy = testing::run_on_strand(detail::send_pooled(handle, std::move(req)));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().variant(), TransportError::Variant::Busy);
  }
}

}  // namespace
}  // namespace tavik
