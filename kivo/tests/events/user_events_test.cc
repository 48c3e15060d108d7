/*
 * Runs the user event listener against scripted answers and a handler that journals its callbacks,
 * so that tests can compare the exact order of calls. One round polls from the cursor, reports the
 * fetch, stores the new cursor, hands over the batch and waits; if the cursor has not moved,
 * storing and handing over are left out. Listening ends when on_error gives back an error or
 * another fallible callback fails, so the tests script such an end. run_user_event_listener wraps
 * this loop and starts it again from the stored cursor while the session lasts.
 */
#include "kivo/events/user_events.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/error_text.h"
#include "kivo/session/invalidated.h"
#include "kivo/testing/events/fakes.h"

namespace kivo {
namespace {

using namespace event_fakes;

// Asked without an id, this path gives the newest event id; with an id appended, it gives what
// followed that event.
constexpr const char* kLatest = "kivo/v1/user/sync_event";

// `last` becomes the next cursor, and `items_updated` must be a JSON array. RefreshUser comes in
// through `extra`, so a caller that passes other text there leaves the key out.
std::string events_body(std::string_view last, std::string_view items_updated = "[]",
                        std::string_view extra = R"(,"RefreshUser":false)") {
  return std::string(R"({"Code":1000,"Events":{"LastEventID":")") + std::string(last) +
         R"(","ItemsUpdated":)" + std::string(items_updated) +
         R"(,"ItemsDeleted":[],"AliasNoteChanged":[],"SharesCreated":[],"SharesUpdated":[],)"
         R"("SharesDeleted":[],"FoldersUpdated":[],"FoldersDeleted":[],"InvitesChanged":null,)"
         R"("SharesWithInvitesToCreate":[],"EventsPending":false,"FullRefresh":false)" +
         std::string(extra) + "}}";
}

std::string events_path(std::string_view id) { return std::string(kLatest) + "/" + std::string(id); }

// Writes every call into a journal; each behaviour can be changed by a test.
class JournalHandler final : public UserEventsHandler {
 public:
  std::vector<std::string> journal;
  // Plays the persisted cursor: a successful set_last_event_id overwrites it, and a restarted
  // listener reads the advanced value.
  std::optional<std::string> cursor;
  // The get and set failures stay in force until a test resets them, while the events failure is
  // used up by the first batch that meets it.
  std::optional<base::Error> get_fails, set_fails, events_fail;
  // What `on_error` answers; by default it stops with the error.
  std::function<base::Result<std::optional<base::Error>>(base::Error)> error_verdict =
      [](base::Error e) -> base::Result<std::optional<base::Error>> { return std::optional<base::Error>(e); };
  // Runs inside the wait, between two polls, which is where a test can change the scripted
  // answers.
  std::function<void()> on_wait = [] {};

  boost::asio::awaitable<base::Result<std::optional<std::string>>> get_last_event_id() override {
    journal.push_back("get");
    if (get_fails) co_return base::fail(*get_fails);
    co_return cursor;
  }
  boost::asio::awaitable<base::Result<void>> set_last_event_id(std::string id) override {
    journal.push_back("set " + id);
    // The call is already in the journal at this point, so a failed store still shows as "set"
    // while the cursor keeps its old value.
    if (set_fails) co_return base::fail(*set_fails);
    cursor = std::move(id);
    co_return base::Result<void>{};
  }
  boost::asio::awaitable<void> wait_before_next_poll() override {
    journal.push_back("wait");
    on_wait();
    co_return;
  }
  boost::asio::awaitable<base::Result<void>> on_events(api::Events events) override {
    journal.push_back("events " + events.last_event_id + " items " + std::to_string(events.items_updated.size()));
    // The exchange clears the failure as it is reported: the first batch fails and the next one is
    // accepted, which the restart test needs.
    if (events_fail) co_return base::fail(*std::exchange(events_fail, std::nullopt));
    co_return base::Result<void>{};
  }
  // The verdict is passed on as it is: an empty optional makes the listener poll again, a held
  // error ends it.
  boost::asio::awaitable<base::Result<std::optional<base::Error>>> on_error(base::Error error) override {
    journal.push_back("error " + base::format_with_causes(error));
    co_return error_verdict(std::move(error));
  }
  boost::asio::awaitable<void> on_fetch_success() override {
    journal.push_back("success");
    co_return;
  }
};

class UserEventsTest : public KivoClientTest {
 public:
  // Returns only once the listener has ended, so an ending must be scripted beforehand or be set
  // up by a callback.
  std::string listen() { return base::format_with_causes(run(listen_user_events(client_, handler_))); }
  // The body is not the service's JSON, so the error names the bare status. A later answer for the
  // same path replaces an earlier one.
  void refuse(std::string_view id) { loop_->answer(events_path(id), 422, "<html>no</html>"); }
  std::shared_ptr<JournalHandler> handler_ = std::make_shared<JournalHandler>();
};

const char* const kItem = R"([{"ShareID":"s","ItemID":"i","EventToken":"t"}])";

TEST_F(UserEventsTest, StartsAtTheNewestEventAndHandsOnOnlyWhatIsNew) {
  loop_->answer(kLatest, 200, R"({"Code":1000,"EventID":"e1"})");
  loop_->answer(events_path("e1"), 200, events_body("e2", kItem));
  loop_->answer(events_path("e2"), 200, events_body("e2"));
  // The poll at e1 brings e2 with one item. The poll at e2 names e2 again, so nothing is stored or
  // handed on. The second wait turns e2 into a refusal, and the third poll ends the run.
  int waits = 0;
  handler_->on_wait = [&] {
    if (++waits == 2) refuse("e2");
  };
  EXPECT_EQ(listen(), "Error while listening for events: Invalid status code: 422 Unprocessable Entity");
  EXPECT_EQ(handler_->journal,
            (std::vector<std::string>{"get", "set e1", "success", "set e2", "events e2 items 1", "wait", "success",
                                      "wait", "error Invalid status code: 422 Unprocessable Entity"}));
  EXPECT_EQ(loop_->paths(), (std::vector<std::string>{kLatest, events_path("e1"), events_path("e2"),
                                                      events_path("e2")}));
}

TEST_F(UserEventsTest, AStoredCursorIsUsedAsIs) {
  handler_->cursor = "e7";
  refuse("e7");
  EXPECT_EQ(listen(), "Error while listening for events: Invalid status code: 422 Unprocessable Entity");
  // With a stored cursor, the newest event id is not asked for.
  EXPECT_EQ(loop_->paths(), (std::vector<std::string>{events_path("e7")}));
}

TEST_F(UserEventsTest, AFailedPollThatTheHandlerForgivesIsRetriedAtOnce) {
  handler_->cursor = "e1";
  refuse("e1");
  int errors = 0;
  handler_->error_verdict = [&](base::Error e) -> base::Result<std::optional<base::Error>> {
    // The first error scripts its own recovery before forgiving: e1 now leads to e2, and the
    // refusal of e2 brings the second error, which ends the run.
    if (++errors == 1) {
      loop_->answer(events_path("e1"), 200, events_body("e2"));
      refuse("e2");
      return std::optional<base::Error>();
    }
    return std::optional<base::Error>(e);
  };
  listen();
  // No "wait" stands between the first error and the following "success": the retry comes at once.
  EXPECT_EQ(handler_->journal,
            (std::vector<std::string>{"get", "error Invalid status code: 422 Unprocessable Entity", "success",
                                      "set e2", "events e2 items 0", "wait",
                                      "error Invalid status code: 422 Unprocessable Entity"}));
}

struct PollFailureCase {
  const char* name;
  std::uint16_t status;
  std::string body;
  // Only the beginning of the expected text, since a parser's own detail may follow it.
  std::string error;
};

void PrintTo(const PollFailureCase& c, std::ostream* os) { *os << c.name; }

const PollFailureCase kPollFailureCases[] = {
    {"NotJson", 200, "not json", "Error parsing response body: error in response: "},
    {"RequiredKeyMissing", 200, events_body("e2", "[]", ""), "Error parsing response body: error in response: missing field `RefreshUser`"},
    {"ServiceCode", 422, R"({"Code":2011,"Error":"no"})", "Could not perform operation. Reason: NotAllowed"},
};

class PollFailure : public UserEventsTest, public testing::WithParamInterface<PollFailureCase> {};

TEST_P(PollFailure, ReachesTheHandlersOnError) {
  handler_->cursor = "e1";
  loop_->answer(events_path("e1"), GetParam().status, GetParam().body);
  // A search from position 0 with rfind can match only at the start, so the result 0 means that
  // the text has this prefix.
  EXPECT_EQ(listen().rfind("Error while listening for events: " + GetParam().error, 0), 0u) << handler_->journal.back();
  EXPECT_EQ(handler_->journal.back().rfind("error " + GetParam().error, 0), 0u) << handler_->journal.back();
}

INSTANTIATE_TEST_SUITE_P(Cases, PollFailure, testing::ValuesIn(kPollFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UserEventsTest, AnAbsentOrNullMarkerIsAccepted) {
  handler_->cursor = "e1";
  std::string without_marker = events_body("e2");
  // The key goes together with its comma, so the rest stays valid JSON. The needle must match the
  // text of events_body exactly; if it were not found, erase would throw.
  without_marker.erase(without_marker.find(R"("InvitesChanged":null,)"), std::string_view(R"("InvitesChanged":null,)").size());
  loop_->answer(events_path("e1"), 200, without_marker);
  refuse("e2");
  listen();
  EXPECT_EQ(handler_->journal[1], "success");
  EXPECT_EQ(handler_->journal[3], "events e2 items 0");
}

TEST_F(UserEventsTest, StartFailures) {
  handler_->get_fails = base::Error("db gone");
  EXPECT_EQ(listen(), "Error getting last user event id: db gone");

  handler_->get_fails.reset();
  // Reading the cursor now succeeds but gives none, and no answer is scripted yet for the newest
  // id, so the second start step is the one that fails.
  EXPECT_EQ(listen(), "Error fetching last user event id: Error retrieving last user event id: Error sending request: "
                      "connection dropped for " +
                          std::string(kLatest));

  loop_->answer(kLatest, 200, R"({"Code":1000,"EventID":"e1"})");
  handler_->set_fails = base::Error("disk full");
  EXPECT_EQ(listen(), "Error storing last user event id: disk full");
}

TEST_F(UserEventsTest, TheCursorIsStoredBeforeTheBatchIsHandedOver) {
  handler_->cursor = "e1";
  loop_->answer(events_path("e1"), 200, events_body("e2", kItem));
  handler_->set_fails = base::Error("disk full");
  EXPECT_EQ(listen(), "Error while listening for events: Error setting last user event id: disk full");
  // No "events" entry follows: a batch whose cursor could not be stored is not handed over.
  EXPECT_EQ(handler_->journal.back(), "set e2");

  // The failed store left the cursor at e1, so the next run polls e1 again and gets the same
  // batch.
  handler_->set_fails.reset();
  handler_->journal.clear();
  handler_->events_fail = base::Error("queue closed");
  EXPECT_EQ(listen(), "Error while listening for events: Error on events handler: queue closed");
  // The cursor has moved on although the handler refused the batch, so a failed batch is not
  // fetched a second time.
  EXPECT_EQ(handler_->cursor, "e2");
}

TEST_F(UserEventsTest, TheTaskRestartsFromTheStoredCursorUntilTheSessionIsGone) {
  handler_->cursor = "e1";
  loop_->answer(events_path("e1"), 200, events_body("e2", kItem));
  loop_->answer(events_path("e2"), 200, events_body("e3", kItem));
  handler_->events_fail = base::Error("queue closed");
  int errors = 0;
  handler_->error_verdict = [&](base::Error e) -> base::Result<std::optional<base::Error>> {
    ++errors;
    // Replacing the stored login with an empty one ends the session, so the error returned here is
    // final and does not lead to another restart.
    store_->set(tavik::Auth());
    return std::optional<base::Error>(e);
  };
  handler_->on_wait = [&] { refuse("e3"); };
  std::string ended = base::format_with_causes(run(run_user_event_listener(client_, handler_, 0)));
  EXPECT_EQ(ended,
            "SSH agent stopped: Error while listening for events: Invalid status code: 422 Unprocessable Entity");
  // The failed batch (up to e2) is not delivered again after the restart.
  EXPECT_EQ(handler_->journal,
            (std::vector<std::string>{"get", "success", "set e2", "events e2 items 1", "get", "success", "set e3",
                                      "events e3 items 1", "wait", "error Invalid status code: 422 Unprocessable Entity"}));
  // Only the refused poll went through on_error. The failure of on_events ended the inner loop
  // directly.
  EXPECT_EQ(errors, 1);
}

TEST(SshAgentStoppedError, ReadsAsTheChainAndStillSaysTheSessionIsGone) {
  // The typed error lies below a context message, so is_session_invalidated_error has to find it
  // through the chain. The second error has the same context over a plain cause, and must not be
  // taken for it.
  base::Error invalidated = base::Error::of(SessionInvalidatedError{}, "Session invalidated").context("Error fetching events");
  base::Error stopped = ssh_agent_stopped_error(invalidated);
  EXPECT_EQ(base::format_with_causes(stopped), "SSH agent stopped: Error fetching events: Session invalidated");
  EXPECT_TRUE(is_session_invalidated_error(stopped));
  base::Error other = ssh_agent_stopped_error(base::Error("timed out").context("Error fetching events"));
  EXPECT_EQ(base::format_with_causes(other), "SSH agent stopped: Error fetching events: timed out");
  EXPECT_FALSE(is_session_invalidated_error(other));
}

}  // namespace
}  // namespace kivo
