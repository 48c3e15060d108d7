#include <gtest/gtest.h>

#include "kivo/client.h"
#include "kivo/errors.h"
#include "tavik/error.h"

namespace kivo {
namespace {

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

}  // namespace
}  // namespace kivo
