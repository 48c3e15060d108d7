// Which answers and failures the send loop sends again, and how.
#include <gtest/gtest.h>

#include "tavik/client/send.h"
#include "tavik/error.h"

namespace tavik {
namespace {

using K = SocketErrorKind::Kind;

struct StatusCase {
  const char* name;
  Method method;
  std::uint16_t status;
  RetryStep want;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class RetryStepForStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(RetryStepForStatus, Decides) {
  const StatusCase& c = GetParam();
  EXPECT_EQ(retry_step_for_status(c.method, c.status), c.want);
}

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

struct FailureCase {
  const char* name;
  Method method;
  std::uint8_t idempotent;
  TransportError failure;
  RetryStep want;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RetryStepForFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RetryStepForFailure, Decides) {
  const FailureCase& c = GetParam();
  EXPECT_EQ(retry_step_for_failure(c.method, c.idempotent, c.failure), c.want);
}

TransportError lost() { return TransportError::irrecoverable(base::Error("connection closed")).connection_lost(); }
TransportError refused() { return TransportError::tcp_send(K::ConnectionReset).unprocessed(); }
TransportError above_goaway() {
  return TransportError::irrecoverable(base::Error("connection closed by GOAWAY")).unprocessed();
}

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
        FailureCase{"BusyIsNotDecidedHere", Method::Get, 1, TransportError::busy(), RetryStep::HandBack}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tavik
