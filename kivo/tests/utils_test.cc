#include "kivo/api/answer.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(RedactTokenValues, NoTokenValueReachesTheText) {
  struct Case {
    const char* name;
    std::string_view body, want;
  };
  const Case cases[] = {
      {"no token", R"({"Code":2001,"Error":"no"})", R"({"Code":2001,"Error":"no"})"},
      {"all three keys", R"({"AccessToken":"a1","RefreshToken":"r1","Token":"t1","UID":"u"})",
       R"({"AccessToken":"<redacted>","RefreshToken":"<redacted>","Token":"<redacted>","UID":"u"})"},
      {"spaces around the colon", "{\"AccessToken\" :\n \"abc\"}", "{\"AccessToken\" :\n \"<redacted>\"}"},
      {"escaped quote inside the value", R"({"Token":"a\"b","x":1})", R"({"Token":"<redacted>","x":1})"},
      {"not a string", R"({"Token":null,"AccessToken":5})", R"({"Token":null,"AccessToken":5})"},
      {"a key that only ends like one", R"({"MyToken":"v"})", R"({"MyToken":"v"})"},
      {"cut off inside the value", R"({"UID":"u","AccessToken":"abc)", R"({"UID":"u","AccessToken":"<redacted>)"},
      {"cut off after an escape", R"({"RefreshToken":"ab\)", R"({"RefreshToken":"<redacted>)"},
      {"cut off right after the opening quote", R"({"Token":")", R"({"Token":"<redacted>)"},
      {"cut off before the value", R"({"Token":)", R"({"Token":)"},
      {"a later value cut off", R"({"Token":"t1","RefreshToken":"r)", R"({"Token":"<redacted>","RefreshToken":"<redacted>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_token_values(c.body), c.want);
  }
}

}  // namespace
}  // namespace kivo
