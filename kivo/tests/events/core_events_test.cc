/*
 * Exercises the sync that follows the account's event stream from a stored cursor. A run reads the
 * cursor, leaves it if it is recent, otherwise fetches page after page, drops the held user keys
 * if a page reported key changes, and then writes the new cursor. With no cursor it stores the
 * head of the stream. Failures surface as a logged warning, so the tests judge a run by captured
 * stderr, the requests made, the cursor and whether the keys are still held.
 */
#include "kivo/account/core_events.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/log.h"
#include "kivo/account/user_keys.h"
#include "kivo/host/storage.h"
#include "kivo/testing/events/fakes.h"

namespace kivo {
namespace {

using namespace event_fakes;

// A fixed clock, given to the sync and to the storage, keeps cursor ages exact to the second.
constexpr std::int64_t kNow = 1'700'000'000;

// One page of the stream: its end id, More, and the "User" member's JSON
// (empty: no member).
std::string page(std::string_view id, int more, std::string_view user = "") {
  std::string body = R"({"Code":1000,"EventID":")" + std::string(id) + R"(","More":)" + std::to_string(more);
  if (!user.empty()) body += R"(,"User":)" + std::string(user);
  return body + "}";
}

class CoreEventsTest : public KivoClientTest {
 public:
  void SetUp() override {
    KivoClientTest::SetUp();
    // sync() reads the log from stderr, so the test logger has to be in place before the first
    // run.
    install_event_test_logger();
  }
  MemoryCoreEventStorage& cursors() { return *features_->storage->core_events; }
  // Sets the field directly, past the storage's write counter and its scripted failures.
  void store_cursor(std::string id, std::int64_t age) { cursors().cursor = StoredCursor{std::move(id), kNow - age}; }
  // Runs the sync and gives what it logged.
  std::string sync() {
    // Cursors written by this run carry kNow, which tells them from one planted with an age.
    cursors().now = kNow;
    ::testing::internal::CaptureStderr();
    // The outcome of the run is not examined here; a failure shows in the returned log.
    run(sync_core_events_at(*client_, kNow));
    return ::testing::internal::GetCapturedStderr();
  }
  std::vector<std::string> event_requests() {
    std::vector<std::string> out;
    for (auto& p : loop_->paths()) out.push_back(p);
    return out;
  }
  // Puts keys where the sync would drop them.
  void hold_user_keys() {
    // The bytes are no valid sealed list. Presence is what counts here, in the file as well as in
    // the client's cache.
    features_->files->files[std::string(kUserKeysFile)] = bytes("sealed keys");
    run(client_->cache->insert<UserKeysEntry>(UserKeyList{}));
  }
  // The file and the cache entry must be kept or dropped together. If one goes without the other,
  // the check inside fails whichever answer the caller expected.
  bool user_keys_held() {
    bool cached = run(client_->cache->get<UserKeysEntry>()).has_value();
    bool file = features_->files->files.contains(std::string(kUserKeysFile));
    EXPECT_EQ(cached, file);
    return cached && file;
  }
};

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Seeding asks for the latest id and fetches no page, so earlier events are not replayed and the
// held keys stay.
TEST_F(CoreEventsTest, FirstRunSeedsTheCursorAtTheHeadOfTheStream) {
  loop_->answer("core/v4/events/latest", 200, R"({"Code":1000,"EventID":"head-7"})");
  hold_user_keys();
  std::string log = sync();
  EXPECT_EQ(event_requests(), std::vector<std::string>{"core/v4/events/latest"});
  ASSERT_TRUE(cursors().cursor.has_value());
  EXPECT_EQ(cursors().cursor->event_id, "head-7");
  EXPECT_TRUE(user_keys_held());
  EXPECT_TRUE(contains(log, "No core event cursor stored, fetching latest event ID")) << log;
  EXPECT_TRUE(contains(log, "Seeding core event cursor with event_id=head-7")) << log;
}

TEST_F(CoreEventsTest, CursorAgeDecidesWhetherTheServiceIsAsked) {
  struct Case {
    std::int64_t age;
    bool fetched;
  };
  // The limit is 1800 seconds and belongs to the fetching side: 1799 is skipped, 1800 is fetched.
  const Case cases[] = {{0, false}, {1799, false}, {1800, true}, {86400, true}};
  loop_->answer("core/v4/events/c1", 200, page("c1", 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    loop_->clear_log();
    // Cleared in each round, so the count is this run's own write.
    cursors().writes = 0;
    store_cursor("c1", c.age);
    std::string log = sync();
    EXPECT_EQ(event_requests().size(), c.fetched ? 1u : 0u);
    EXPECT_EQ(cursors().writes, c.fetched ? 1 : 0);
    if (c.fetched) {
      // The same id again, with a fresh time: the wait starts over.
      EXPECT_EQ(cursors().cursor->event_id, "c1");
      EXPECT_EQ(cursors().cursor->updated_at, kNow);
      EXPECT_TRUE(contains(log, "Fetching core events since event_id=c1")) << log;
    } else {
      EXPECT_TRUE(contains(log, "Core event cursor is " + std::to_string(c.age) + "s old, skipping sync")) << log;
    }
  }
}

TEST_F(CoreEventsTest, PagesMoveTheCursor) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> pages;  // request path -> answer
    std::size_t requests;
    std::string cursor;
    bool keys_dropped;
  };
  // More works as a flag: 3 leads to one further page just as 1 does, so c0, c1, c2 are three
  // requests ending at c3. An id that does not move ends the run even with More set, or the same
  // page would be asked for again and again. Key changes seen on page 3 must survive pages 4 and
  // 5, which report none. The entries of Keys are not interpreted; a non-empty list is enough.
  const Case cases[] = {
      {"one page, nothing more", {{"c0", page("c1", 0)}}, 1, "c1", false},
      {"more pages until More is 0", {{"c0", page("c1", 1)}, {"c1", page("c2", 3)}, {"c2", page("c3", 0)}}, 3, "c3",
       false},
      {"More set but the id does not move", {{"c0", page("c0", 1)}}, 1, "c0", false},
      {"User null", {{"c0", page("c1", 0, "null")}}, 1, "c1", false},
      {"User without changed keys", {{"c0", page("c1", 0, R"({"Keys":[]})")}}, 1, "c1", false},
      {"User without a Keys member", {{"c0", page("c1", 0, R"({})")}}, 1, "c1", false},
      {"changed keys on page 3 of 5",
       {{"c0", page("c1", 1)},
        {"c1", page("c2", 1)},
        {"c2", page("c3", 1, R"({"Keys":[{"ID":"k9"}]})")},
        {"c3", page("c4", 1)},
        {"c4", page("c5", 0)}},
       5,
       "c5",
       true},
      {"changed keys of any shape", {{"c0", page("c1", 0, R"({"Keys":[1,"x",null]})")}}, 1, "c1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Request paths recur between cases, so answers and keys from the previous case have to go
    // first.
    reset();
    for (const auto& [from, body] : c.pages) loop_->answer("core/v4/events/" + from, 200, body);
    // 1800 is the smallest age that makes the sync ask.
    store_cursor("c0", 1800);
    hold_user_keys();
    std::string log = sync();
    EXPECT_EQ(event_requests().size(), c.requests);
    ASSERT_TRUE(cursors().cursor.has_value());
    EXPECT_EQ(cursors().cursor->event_id, c.cursor);
    EXPECT_EQ(cursors().cursor->updated_at, kNow);
    EXPECT_EQ(user_keys_held(), !c.keys_dropped);
    EXPECT_EQ(contains(log, "User keys changed during bootstrap, invalidating key cache"), c.keys_dropped) << log;
    EXPECT_TRUE(contains(log, "Writing core event cursor " + c.cursor)) << log;
    EXPECT_FALSE(contains(log, "WARN")) << log;
  }
}

TEST_F(CoreEventsTest, TenPagesAtMostThenTheNextRunGoesOn) {
  // Twelve pages, p0 to p11, each naming the next and setting More, so the end of the stream does
  // not stop the run before the page limit does.
  for (int i = 0; i < 12; ++i) {
    loop_->answer("core/v4/events/p" + std::to_string(i), 200, page("p" + std::to_string(i + 1), 1));
  }
  store_cursor("p0", 1800);
  std::string log = sync();
  EXPECT_EQ(event_requests().size(), 10u);
  // Requests p0 to p9 are ten pages, and the last of them names p10. The progress is stored
  // although more is pending.
  EXPECT_EQ(cursors().cursor->event_id, "p10");
  EXPECT_TRUE(contains(log, "Reached max pages (10), stopping sync")) << log;
  EXPECT_TRUE(contains(log, "More core events pending, fetching next page from event_id=p9")) << log;
  EXPECT_FALSE(contains(log, "fetching next page from event_id=p10")) << log;

  loop_->clear_log();
  // The first run stamped the cursor with kNow, so it is aged again here; otherwise the second run
  // would skip. That run reaches p12, which has no answer, and fails there, so its first request
  // is what gets checked.
  store_cursor("p10", 1800);
  sync();
  EXPECT_EQ(event_requests().front(), "core/v4/events/p10");
}

// hold_user_keys() is not called, so there is no file to delete. That must neither raise a warning
// nor hold back the cursor.
TEST_F(CoreEventsTest, KeyChangesWithoutAKeyCacheFile) {
  loop_->answer("core/v4/events/c0", 200, page("c1", 0, R"({"Keys":[{}]})"));
  store_cursor("c0", 1800);
  std::string log = sync();
  EXPECT_EQ(cursors().cursor->event_id, "c1");
  EXPECT_FALSE(contains(log, "WARN")) << log;
}

TEST_F(CoreEventsTest, FailuresAreOneWarningAndLeaveTheCursor) {
  struct Case {
    const char* name;
    std::function<void(CoreEventsTest&)> setup;
    std::string warning;  // after "Failed to sync core events during bootstrap: "
    // True just for the failing cursor write, because the keys are dropped before the cursor is
    // stored. In that order a failed write means the next run sees the change again and drops once
    // more; the other way round, a failure between the two could lose the change.
    bool keys_dropped = false;
  };
  // More has to fit in eight bits, so 256 is a parse error and not a large count.
  const Case cases[] = {
      {"status without a code",
       [](CoreEventsTest& t) { t.loop_->answer("core/v4/events/c0", 500, "<html>busy</html>"); },
       "Invalid status code: 500"},
      {"status with a code",
       [](CoreEventsTest& t) { t.loop_->answer("core/v4/events/c0", 422, R"({"Code":2011,"Error":"no"})"); },
       "Could not perform operation. Reason: NotAllowed"},
      {"More above 255", [](CoreEventsTest& t) { t.loop_->answer("core/v4/events/c0", 200, page("c1", 256)); },
       "Error parsing response body: error in response: "},
      {"no EventID", [](CoreEventsTest& t) { t.loop_->answer("core/v4/events/c0", 200, R"({"More":0})"); },
       "Error parsing response body: error in response: "},
      {"a failure on a later page throws away the earlier pages",
       [](CoreEventsTest& t) {
         // Page one reports changed keys, but they stay held when page two fails. Nothing is lost
         // by this: the cursor is still c0, so the next run reads page one again.
         t.loop_->answer("core/v4/events/c0", 200, page("c1", 1, R"({"Keys":[1]})"));
         t.loop_->answer("core/v4/events/c1", 503, "");
       },
       "Invalid status code: 503"},
      {"a dropped connection", [](CoreEventsTest&) {}, "Error sending request: "},
      {"no data storage", [](CoreEventsTest& t) { t.features_->fail_storage = "Error getting database connection"; },
       "Error getting database connection"},
      {"the cursor cannot be read", [](CoreEventsTest& t) { t.cursors().fail_get = "disk I/O error"; },
       "disk I/O error"},
      {"the cursor cannot be written",
       [](CoreEventsTest& t) {
         t.loop_->answer("core/v4/events/c0", 200, page("c1", 0, R"({"Keys":[1]})"));
         t.cursors().fail_set = "database is locked";
       },
       "database is locked", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    store_cursor("c0", 1800);
    hold_user_keys();
    // The fault goes in last, so it meets the sync and not the preparation above.
    c.setup(*this);
    std::string log = sync();
    EXPECT_TRUE(contains(log, "Failed to sync core events during bootstrap: " + c.warning)) << log;
    EXPECT_EQ(cursors().cursor->event_id, "c0");
    // The old time is kept along with the old id, so the next run does not wait another 1800
    // seconds before it tries again.
    EXPECT_EQ(cursors().cursor->updated_at, kNow - 1800);
    EXPECT_EQ(user_keys_held(), !c.keys_dropped);
  }
}

// With no cursor left behind, the next run starts with seeding again.
TEST_F(CoreEventsTest, FailedSeedingStoresNothing) {
  loop_->answer("core/v4/events/latest", 500, "");
  std::string log = sync();
  EXPECT_FALSE(cursors().cursor.has_value());
  EXPECT_TRUE(contains(log, "Failed to sync core events during bootstrap: Invalid status code: 500")) << log;
}

TEST_F(CoreEventsTest, TokenAndAgentSessionsSkipTheSync) {
  for (AccountType type : {AccountType::PersonalAccessToken, AccountType::AgentSession}) {
    client_->account_type = type;
    // Works as a tripwire: had the sync asked for storage, this failure would be logged and the
    // empty-log check would catch it.
    features_->fail_storage = "must not be asked";
    std::string log = sync();
    EXPECT_TRUE(loop_->paths().empty());
    EXPECT_EQ(log, "");
  }
}

// The slash belongs to the id. Put into the path unescaped it would split the request into five
// segments instead of four.
TEST_F(CoreEventsTest, AnEventIdIsOneSegmentOfThePath) {
  loop_->answer("core/v4/events/a/b", 200, page("c1", 0));
  store_cursor("a/b", 1800);
  sync();
  ASSERT_EQ(loop_->segments().size(), 1u);
  EXPECT_EQ(loop_->segments()[0], (std::vector<std::string>{"core", "v4", "events", "a/b"}));
  EXPECT_EQ(cursors().cursor->event_id, "c1");
}

}  // namespace
}  // namespace kivo
