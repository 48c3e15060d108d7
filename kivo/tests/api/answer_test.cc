#include "kivo/api/answer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

tavik::HttpRes answer_of(std::uint16_t status, std::string_view body) {
  tavik::HttpRes res;
  res.status = status;
  res.body.assign(body.begin(), body.end());
  return res;
}

TEST(CheckCodeAnswer, OnlyCode1000InASuccessfulAnswerPasses) {
  struct Case {
    const char* name;
    base::Result<tavik::HttpRes> sent;
    StatusForm form;
    std::optional<std::string> error;  // none: the answer passes
  };
  const Case cases[] = {
      {"code 1000", answer_of(200, R"({"Code":1000})"), StatusForm::Number, std::nullopt},
      {"any 2xx status", answer_of(204, R"({"Code":1000})"), StatusForm::NumberAndReason, std::nullopt},
      {"another code", answer_of(200, R"({"Code":1001})"), StatusForm::Number, "Invalid result code: 1001"},
      {"refused, bare number", answer_of(404, "{}"), StatusForm::Number, "Invalid status code: 404"},
      {"refused, with the reason phrase", answer_of(404, "{}"), StatusForm::NumberAndReason,
       "Invalid status code: 404 Not Found"},
      {"the sender's error", base::fail("connection reset"), StatusForm::Number, "connection reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_code_answer(c.sent, c.form);
    if (!c.error) {
      EXPECT_TRUE(checked) << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), *c.error);
  }
}

TEST(CheckCodeAnswer, AnAnswerThatIsNoCodeRecordIsAParseError) {
  auto checked = check_code_answer(answer_of(200, "[]"), StatusForm::Number);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().message().starts_with("Error parsing response body: error in response: "))
      << checked.error().message();
}

}  // namespace
}  // namespace kivo
