/*
 * Tells a session the service has dropped apart from other send failures. One test hands built
 * errors to the classifier; the other runs send_api_request over a scripted sender and checks the
 * result text, the error type and how often the stored session was cleared. The runs share one
 * runtime, but each builds its own features, sender and client, so the counts start at zero.
 */
#include "kivo/client.h"

#include <gtest/gtest.h>

#include "base/error_text.h"
#include "kivo/session/invalidated.h"
#include "kivo/testing/account/fakes.h"
#include "tavik/error.h"

namespace kivo {
namespace {

// The kind must be Send or Auth and a cause must match the text to the letter: a full stop or a
// capital N is enough to miss. The match may sit at either level of the chain, below "auth layer"
// in one case and above the HTTP error in another.
TEST(KivoClient, NonExistentSessionIsRecognisedOnlyExactly) {
  struct Case {
    const char* name;
    base::Error error;
    bool expected;
  };
  const Case cases[] = {
      {"send, plain cause", tavik::api_error(tavik::ErrorKind::Send, "non-existent session"), true},
      {"send, inner cause",
       tavik::api_error(tavik::ErrorKind::Send, base::Error("non-existent session").context("auth layer")), true},
      {"refresh failed", tavik::api_error(tavik::ErrorKind::Send, "refresh failed"), false},
      {"full stop", tavik::api_error(tavik::ErrorKind::Send, "non-existent session."), false},
      {"case", tavik::api_error(tavik::ErrorKind::Send, "Non-existent session"), false},
      {"auth kind, as the session layer gives it",
       tavik::api_error(tavik::ErrorKind::Auth,
                        base::Error("HttpRes { status: 422 }").context("non-existent session")),
       true},
      {"auth kind, refresh failed", tavik::api_error(tavik::ErrorKind::Auth, "refresh failed"), false},
      {"other kind", tavik::api_error(tavik::ErrorKind::Res, "non-existent session"), false},
      {"no cause", tavik::api_error(tavik::ErrorKind::Send), false},
      {"not a client error", base::Error("non-existent session"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_non_existent_session_error(c.error), c.expected);
  }
}

TEST(KivoClient, SendApiRequestOverAScriptedSender) {
  struct Case {
    const char* name;
    std::optional<base::Error> failure;  // none: the sender answers 404
    bool clear_fails;
    std::string result;  // the error chain, or "status N"
    // Stays 1 when clearing fails: the attempt is counted, and the caller still gets the
    // invalidated error, not the clearing failure.
    int clears;
    bool invalidated;
  };
  const Case cases[] = {
      {"an answer of any status comes back", std::nullopt, false, "status 404", 0, false},
      {"no stored session", testing_support::no_active_session(), false, "No active session", 0, false},
      {"another send failure", tavik::api_error(tavik::ErrorKind::Send, "refresh failed"), false,
       "Error sending request: failed to send request: refresh failed: refresh failed", 0, false},
      {"the service dropped the session", tavik::api_error(tavik::ErrorKind::Send, "non-existent session"), false,
       "session has been invalidated", 1, true},
      {"clearing fails too", tavik::api_error(tavik::ErrorKind::Send, "non-existent session"), true,
       "session has been invalidated", 1, true},
  };
  auto rt = std::move(*base::Runtime::build(2, 2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto features = std::make_shared<testing_support::FakeFeatures>();
    features->clear_fails = c.clear_fails;
    auto sender = std::make_shared<testing_support::ScriptedSender>();
    // Keyed without the leading slash that the request path below carries.
    sender->answers["core/v4/users"] = {404, "{}"};
    sender->send_failure = c.failure;
    KivoClient client = testing_support::scripted_client(features, sender);
    auto res = rt->block_on(send_api_request(client, tavik::new_request(tavik::Method::Get, "/core/v4/users")));
    // An HTTP error status is a result, not an error, so 404 reads "status 404" here.
    EXPECT_EQ(res ? "status " + std::to_string(res->status) : base::format_with_causes(res.error()), c.result);
    EXPECT_EQ(features->clears, c.clears);
    // !res comes first because error() may be read only when there is no value.
    EXPECT_EQ(!res && res.error().is<SessionInvalidatedError>(), c.invalidated);
    // One request in each case, so a dropped session is not retried after the clearing.
    EXPECT_EQ(sender->sent.size(), 1u);
  }
  rt->shutdown();
}

}  // namespace
}  // namespace kivo
