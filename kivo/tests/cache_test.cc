/*
 * Checks a cache that holds at most one value per entry type, each stored under a tag struct whose
 * Value names the type. The tests run coroutines on a real runtime and go through plain reads and
 * writes, a stored value of the wrong type, changes made in place, and fetches under a lock. Reads
 * hand out copies, a value of the wrong type counts as absent, and only a successful fetch is
 * stored.
 */
#include "kivo/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "base/secret.h"
#include "base/testing/run.h"

namespace kivo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The struct is never instantiated; it serves as the key, and Value is what get() returns for it.
struct NamesEntry {
  using Value = std::vector<std::string>;
};
struct ItemsEntry {
  using Value = std::map<std::string, int>;
};
// Covers a value type that is copied through clone() and not by a copy constructor.
struct SecretEntry {
  using Value = base::SecretBytes;  // copied with clone()
};

class CacheTest : public testing::Test, public base::testing::RuntimeFixture {
 protected:
  void SetUp() override { rt_ = std::move(*base::Runtime::build(4, 4)); }
  // Runs before the members are destroyed, so cache_ still exists while the runtime stops.
  void TearDown() override { rt_->shutdown(); }
  Cache cache_;
};

TEST_F(CacheTest, GetInsertInvalidate) {
  run([&]() -> asio::awaitable<void> {
    EXPECT_FALSE((co_await cache_.get<NamesEntry>()).has_value());
    // Values are built before the co_await: GCC 12 miscompiles braced lists
    // of string literals inside a co_await operand.
    std::vector<std::string> ab{"a", "b"}, c{"c"};
    co_await cache_.insert<NamesEntry>(std::move(ab));
    // Replaces the list stored before: the read below finds only "c", not all three names.
    co_await cache_.insert<NamesEntry>(std::move(c));
    auto got = co_await cache_.get<NamesEntry>();
    EXPECT_EQ(got, std::vector<std::string>{"c"});
    got->push_back("changed");  // a copy: the store is untouched
    EXPECT_EQ((co_await cache_.get<NamesEntry>())->size(), 1u);
    co_await cache_.invalidate<NamesEntry>();
    // The entry is already gone, and invalidating it again must do no harm.
    co_await cache_.invalidate<NamesEntry>();
    EXPECT_FALSE((co_await cache_.get<NamesEntry>()).has_value());

    auto key = base::SecretBytes::from_string("key");
    co_await cache_.insert<SecretEntry>(std::move(key));
    EXPECT_EQ((co_await cache_.get<SecretEntry>())->view(), "key");
  }());
}

TEST_F(CacheTest, WrongTypeIsAMissEverywhere) {
  run([&]() -> asio::awaitable<void> {
    std::string wrong = "not a map";
    // Stores a string under the tag whose Value is a map, which the typed insert would not allow.
    co_await cache_.insert_raw<ItemsEntry>(std::move(wrong));
    EXPECT_FALSE((co_await cache_.get<ItemsEntry>()).has_value());
    bool ran = false;
    co_await cache_.update<ItemsEntry>([&](auto&) { ran = true; });
    EXPECT_FALSE(ran);
    // The result is an optional, empty here because the function was not called: m.size() needs a
    // real map.
    auto r = co_await cache_.with_entry<ItemsEntry>([](auto& m) { return m.size(); });
    EXPECT_FALSE(r.has_value());
    co_await cache_.ensure_default<ItemsEntry>();  // leaves the wrong value alone
    EXPECT_FALSE((co_await cache_.get<ItemsEntry>()).has_value());
    // The fetch takes the wrong value for a miss and runs, and its result replaces that value.
    // This is the way out of the wrong state, after update, with_entry and ensure_default left it
    // alone.
    auto loaded = co_await cache_.get_or_fetch_locked<ItemsEntry>(
        []() -> asio::awaitable<base::Result<std::map<std::string, int>>> { co_return std::map<std::string, int>{{"s", 1}}; });
    EXPECT_TRUE(loaded.has_value());
    EXPECT_EQ((co_await cache_.get<ItemsEntry>())->at("s"), 1);
  }());
}

TEST_F(CacheTest, KeyedEntries) {
  run([&]() -> asio::awaitable<void> {
    // update changes only what is there. Without an entry the function is skipped, and no empty
    // map is made for it.
    co_await cache_.update<ItemsEntry>([](auto& m) { m["never"] = 1; });
    EXPECT_FALSE((co_await cache_.get<ItemsEntry>()).has_value());
    // with_entry, in contrast, starts from an empty map when nothing is stored. The size of 1
    // shows that "never" from the skipped update did not get in.
    auto first = co_await cache_.with_entry<ItemsEntry>([](auto& m) {
      m["share"] = 7;
      return m.size();
    });
    EXPECT_EQ(first, 1u);
    auto second = co_await cache_.with_entry<ItemsEntry>([](auto& m) { return m.at("share"); });
    EXPECT_EQ(second, 7);
    // Erasing the last key leaves an empty map behind, not a missing entry, so the get below still
    // has a value.
    co_await cache_.update<ItemsEntry>([](auto& m) { m.erase("share"); });
    EXPECT_TRUE((co_await cache_.get<ItemsEntry>())->empty());
  }());
}

TEST_F(CacheTest, LockedFetchRunsOnceAndFailuresStoreNothing) {
  std::atomic<int> fetches{0};
  auto fetch = [&]() -> asio::awaitable<base::Result<std::vector<std::string>>> {
    ++fetches;
    // Keeps the first fetch open for 20 ms, so the other callers arrive while it is still running
    // and have to wait for its result.
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return std::vector<std::string>{"key"};
  };
  std::atomic<int> done{0};
  // The coroutines use locals of this test by reference. The wait for all eight below keeps those
  // alive until the last one has counted itself.
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(rt_->io(), [&]() -> asio::awaitable<void> {
      auto v = co_await cache_.get_or_fetch_locked<NamesEntry>(fetch);
      EXPECT_EQ(v.value(), std::vector<std::string>{"key"});
      ++done;
    }, asio::detached);
  }
  while (done.load() < 8) std::this_thread::sleep_for(1ms);
  // Eight callers and one fetch: the ones that waited found the stored value instead of fetching
  // again.
  EXPECT_EQ(fetches.load(), 1);

  run([&]() -> asio::awaitable<void> {
    // Without this, the list stored above would be returned and the failing fetch would not run.
    co_await cache_.invalidate<NamesEntry>();
    int calls = 0;
    auto failing = [&]() -> asio::awaitable<base::Result<std::vector<std::string>>> {
      ++calls;
      co_return base::fail("Could not load");
    };
    auto r = co_await cache_.get_or_fetch_locked<NamesEntry>(failing);
    EXPECT_EQ(r.error().message(), "Could not load");
    r = co_await cache_.get_or_fetch_locked<NamesEntry>(failing);
    // The first error was not remembered, so the second call ran the fetch again.
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE((co_await cache_.get<NamesEntry>()).has_value());
  }());
}

}  // namespace
}  // namespace kivo
