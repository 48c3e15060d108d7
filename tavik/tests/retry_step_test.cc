// Which answers and failures the send loop sends again, and how.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tavik/client/send.h"
#include "tavik/error.h"

namespace tavik {
namespace {

using K = SocketErrorKind::Kind;

// One row of the status table: a method, the answer's status and the step expected for the pair.
// Edge values sit side by side, so GET 599 backs off as the last 5xx while GET 600 is handed back.
struct StatusCase {
  // Used twice, in failure output through PrintTo and as the suffix of the generated test's name.
  // It must therefore be unique within its table and hold only letters, digits and underscores, as
  // googletest requires.
  const char* name;
  Method method;
  std::uint16_t status;
  RetryStep want;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing row would be shown as a dump of the struct's bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

// Carries the parameter and no state. Each table needs a fixture of its own because a fixture is
// tied to one parameter type.
class RetryStepForStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(RetryStepForStatus, Decides) {
  const StatusCase& c = GetParam();
  // The decision is asked for directly, with no connection and no send loop, so a failure here
  // points at the rule itself.
  EXPECT_EQ(retry_step_for_status(c.method, c.status), c.want);
}

// Status and method decide together. A 502 backs off for GET but is handed back for POST, PUT and
// DELETE, since a gateway's error does not tell whether the request took effect behind it. In
// these rows 429 and 503 back off for writing methods too, and 201, 404 and 422 are final answers.
INSTANTIATE_TEST_SUITE_P(
    All, RetryStepForStatus,
    ::testing::Values(StatusCase{"GetServerError", Method::Get, 500, RetryStep::BackOff},
                      StatusCase{"GetBadGateway", Method::Get, 502, RetryStep::BackOff},
                      StatusCase{"GetLast5xx", Method::Get, 599, RetryStep::BackOff},
                      StatusCase{"GetTooManyRequests", Method::Get, 429, RetryStep::BackOff},
                      StatusCase{"GetNotFound", Method::Get, 404, RetryStep::HandBack},
                      StatusCase{"PostBadGateway", Method::Post, 502, RetryStep::HandBack},
                      StatusCase{"PostServerError", Method::Post, 500, RetryStep::HandBack},
                      StatusCase{"PostGatewayTimeout", Method::Post, 504, RetryStep::HandBack},
                      StatusCase{"PutBadGateway", Method::Put, 502, RetryStep::HandBack},
                      StatusCase{"DeleteBadGateway", Method::Delete, 502, RetryStep::HandBack},
                      StatusCase{"PatchLast5xx", Method::Patch, 599, RetryStep::HandBack},
                      StatusCase{"PostUnavailable", Method::Post, 503, RetryStep::BackOff},
                      StatusCase{"DeleteUnavailable", Method::Delete, 503, RetryStep::BackOff},
                      StatusCase{"PostTooManyRequests", Method::Post, 429, RetryStep::BackOff},
                      StatusCase{"PutTooManyRequests", Method::Put, 429, RetryStep::BackOff},
                      StatusCase{"PostCreated", Method::Post, 201, RetryStep::HandBack},
                      StatusCase{"PostUnprocessable", Method::Post, 422, RetryStep::HandBack},
                      StatusCase{"Get600", Method::Get, 600, RetryStep::HandBack}),
    [](const auto& i) { return std::string(i.param.name); });

// One row of the failure table, for sends that ended without an answer. The step depends on four
// inputs here: the method, the caller's mark, the failure and how often the request was already
// resent at once.
struct FailureCase {
  const char* name;
  Method method;
  // The rows use 0 for unmarked and 1 for marked. The mark lets a POST go again after a connection
  // reset, which a GET may do without it, but it does not turn a plain irrecoverable failure into
  // a resend.
  std::uint8_t idempotent;
  TransportError failure;
  RetryStep want;
  // Last and defaulted, so that rows about a first failure can leave it out. With 0 or 1 a
  // resendable failure still goes again at once; the rows with 2 and 9 expect BackOff.
  std::uint32_t resent_at_once = 0;  // times the request already went again at once
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RetryStepForFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RetryStepForFailure, Decides) {
  const FailureCase& c = GetParam();
  // The count is passed in and not remembered by the function, so each row stands alone and the
  // order of the rows does not matter.
  EXPECT_EQ(retry_step_for_failure(c.method, c.idempotent, c.failure, c.resent_at_once), c.want);
}

// The added mark is what changes the outcome: a plain irrecoverable error is handed back even for
// a marked GET, while this one lets an unmarked GET go again.
TransportError lost() { return TransportError::irrecoverable(base::Error("connection closed")).connection_lost(); }
// The same reset without the mark is handed back for an unmarked POST. Marked as unprocessed it
// may go again, because nothing was done that a resend could repeat.
TransportError refused() { return TransportError::tcp_send(K::ConnectionReset).unprocessed(); }
// In HTTP/2 the streams above the last one named in a GOAWAY were not acted on. The base error
// differs from that of refused() but the expected step is the same, so the mark counts and not the
// kind of error. A GET also gets NowUnprocessed here, not NowIdempotent.
TransportError above_goaway() {
  return TransportError::irrecoverable(base::Error("connection closed by GOAWAY")).unprocessed();
}
// The code goes only into the message. Rows with codes 1, 2 and 8 expect the same step for a GET,
// so the decision must not hang on which code the server sent. A marked PUT is handed back after
// this, though it goes again after lost().
TransportError reset(std::string_view code) {
  return TransportError::irrecoverable(base::Error(fmt::format("http2 error: stream reset with error code {}", code)))
      .stream_reset();
}
TransportError cancelled() { return TransportError::cancelled(base::Error("channel closed")); }

// Two questions show in the rows: may this request be resent at all, and if so, has it gone at
// once too often. A marked PUT on a lost connection gives NowIdempotent at count 0 and BackOff at
// count 2, whereas an unmarked POST gives HandBack at both. Busy is handed back even for a marked
// GET.
INSTANTIATE_TEST_SUITE_P(
    All, RetryStepForFailure,
    ::testing::Values(
        FailureCase{"ResetPostUnmarked", Method::Post, 0, TransportError::tcp_send(K::ConnectionReset),
                    RetryStep::HandBack},
        FailureCase{"ResetPostMarked", Method::Post, 1, TransportError::tcp_send(K::ConnectionReset),
                    RetryStep::NowIdempotent},
        FailureCase{"ResetGetUnmarked", Method::Get, 0, TransportError::tcp_send(K::ConnectionReset),
                    RetryStep::NowIdempotent},
        FailureCase{"TimeoutGetUnmarked", Method::Get, 0, TransportError::tcp_send(K::Timeout),
                    RetryStep::NowIdempotent},
        FailureCase{"ResolveGetUnmarked", Method::Get, 0, TransportError::resolve(K::Timeout),
                    RetryStep::NowIdempotent},
        FailureCase{"UnreachableGet", Method::Get, 0, TransportError::tcp_connect(K::HostUnreachable),
                    RetryStep::HandBack},
        FailureCase{"IrrecoverableGet", Method::Get, 1, TransportError::irrecoverable(base::Error("bad")),
                    RetryStep::HandBack},
        FailureCase{"LostGetUnmarked", Method::Get, 0, lost(), RetryStep::NowIdempotent},
        FailureCase{"LostPutMarked", Method::Put, 1, lost(), RetryStep::NowIdempotent},
        FailureCase{"LostPostUnmarked", Method::Post, 0, lost(), RetryStep::HandBack},
        FailureCase{"LostDeleteUnmarked", Method::Delete, 0, lost(), RetryStep::HandBack},
        FailureCase{"RefusedPostUnmarked", Method::Post, 0, refused(), RetryStep::NowUnprocessed},
        FailureCase{"AboveGoawayPostUnmarked", Method::Post, 0, above_goaway(), RetryStep::NowUnprocessed},
        FailureCase{"AboveGoawayGet", Method::Get, 0, above_goaway(), RetryStep::NowUnprocessed},
        FailureCase{"CancelledPostUnmarked", Method::Post, 0,
                    TransportError::cancelled(base::Error("channel closed")), RetryStep::NowCancelled},
        FailureCase{"BusyIsNotDecidedHere", Method::Get, 1, TransportError::busy(), RetryStep::HandBack},
        // A reset stream leaves it unknown whether the server acted: a GET
        // goes again, as after a lost connection; nothing else does.
        FailureCase{"ResetInternalErrorGet", Method::Get, 0, reset("2 (INTERNAL_ERROR)"), RetryStep::NowIdempotent},
        FailureCase{"ResetCancelGet", Method::Get, 0, reset("8 (CANCEL)"), RetryStep::NowIdempotent},
        FailureCase{"ResetProtocolErrorGet", Method::Get, 1, reset("1 (PROTOCOL_ERROR)"), RetryStep::NowIdempotent},
        FailureCase{"ResetInternalErrorPost", Method::Post, 0, reset("2 (INTERNAL_ERROR)"), RetryStep::HandBack},
        FailureCase{"ResetInternalErrorPutMarked", Method::Put, 1, reset("2 (INTERNAL_ERROR)"), RetryStep::HandBack},
        // Twice at once in all; every further such failure backs off.
        FailureCase{"LostGetSecondTime", Method::Get, 0, lost(), RetryStep::NowIdempotent, 1},
        FailureCase{"LostGetThirdTime", Method::Get, 0, lost(), RetryStep::BackOff, 2},
        FailureCase{"ResetGetThirdTime", Method::Get, 0, TransportError::tcp_send(K::ConnectionReset),
                    RetryStep::BackOff, 2},
        FailureCase{"LostPutMarkedThirdTime", Method::Put, 1, lost(), RetryStep::BackOff, 2},
        FailureCase{"RefusedPostSecondTime", Method::Post, 0, refused(), RetryStep::NowUnprocessed, 1},
        FailureCase{"RefusedPostThirdTime", Method::Post, 0, refused(), RetryStep::BackOff, 2},
        FailureCase{"AboveGoawayGetThirdTime", Method::Get, 0, above_goaway(), RetryStep::BackOff, 2},
        FailureCase{"CancelledThirdTime", Method::Post, 0, cancelled(), RetryStep::BackOff, 2},
        FailureCase{"StreamResetGetThirdTime", Method::Get, 0, reset("2 (INTERNAL_ERROR)"), RetryStep::BackOff, 2},
        FailureCase{"ManyTimesStillBacksOff", Method::Get, 0, lost(), RetryStep::BackOff, 9},
        // What is not sent again at once stays so, however often it went.
        FailureCase{"LostPostUnmarkedThirdTime", Method::Post, 0, lost(), RetryStep::HandBack, 2},
        FailureCase{"UnreachableGetThirdTime", Method::Get, 0, TransportError::tcp_connect(K::HostUnreachable),
                    RetryStep::HandBack, 2},
        FailureCase{"IrrecoverableGetThirdTime", Method::Get, 1, TransportError::irrecoverable(base::Error("bad")),
                    RetryStep::HandBack, 2},
        FailureCase{"ResetPostThirdTime", Method::Post, 0, reset("2 (INTERNAL_ERROR)"), RetryStep::HandBack, 2},
        FailureCase{"BusyThirdTime", Method::Get, 1, TransportError::busy(), RetryStep::HandBack, 2}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tavik
