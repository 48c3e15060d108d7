/*
 * Pins the text that the offline password commands print, both as lines for people and as JSON.
 * Scoring is deterministic, so a table of cases compares whole outputs byte for byte. Generation
 * is random, so its tests check length, prefix and suffix instead, or ask for an empty result. The
 * number formatter and the JSON serializer are also called directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "commands/offline/password.h"

namespace kivo::cli {
namespace {

namespace common = ostrel::kivo_common;

struct ScoreOutputCase {
  const char* name;
  std::string password;
  bool json;
  std::string want;
};

void PrintTo(const ScoreOutputCase& c, std::ostream* os) { *os << c.name; }

// The two forms differ for the same score: 100 prints as "100" for people but "100.0" in JSON, and
// an empty penalty list vanishes from the human text but stays as "[]" in JSON.
const ScoreOutputCase kScoreOutputCases[] = {
    {"HumanPerfect", "Gq7!Tm2@Wz9#Kp4$Hv", false, "- Score: 100 (Strong)\n"},
    {"JsonPerfect", "Gq7!Tm2@Wz9#Kp4$Hv", true,
     "{\n  \"numeric_score\": 100.0,\n  \"password_score\": \"Strong\",\n  \"penalties\": []\n}\n"},
    {"HumanFullDigits", "aXa", false,
     "- Score: 6.250000000000001 (Vulnerable)\n- Penalty: NoNumbers\n- Penalty: NoSymbols\n- Penalty: Short\n"},
    {"JsonFullDigits", "aXa", true,
     "{\n  \"numeric_score\": 6.250000000000001,\n  \"password_score\": \"Vulnerable\",\n  \"penalties\": [\n"
     "    \"NoNumbers\",\n    \"NoSymbols\",\n    \"Short\"\n  ]\n}\n"},
    {"HumanZero", "password", false,
     "- Score: 0 (Vulnerable)\n- Penalty: ContainsCommonPassword\n- Penalty: NoNumbers\n- Penalty: NoUppercase\n"
     "- Penalty: NoSymbols\n- Penalty: Short\n- Penalty: Consecutive\n"},
    {"JsonWeak", "Tr0ub4dor&3", true,
     "{\n  \"numeric_score\": 75.0,\n  \"password_score\": \"Weak\",\n  \"penalties\": [\n    \"Short\"\n  ]\n}\n"},
    {"HumanFraction", "Dragon!monkey#DRAGON", false,
     "- Score: 87.15 (Weak)\n- Penalty: ContainsCommonPassword\n- Penalty: NoNumbers\n"},
};

class PasswordScoreOutput : public testing::TestWithParam<ScoreOutputCase> {};

TEST_P(PasswordScoreOutput, IsExact) {
  const ScoreOutputCase& c = GetParam();
  auto out = password_score_output(c.password, c.json);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, c.want);
}

// Case names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(All, PasswordScoreOutput, testing::ValuesIn(kScoreOutputCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(FormatNumericScore, ShortestWithoutExponent) {
  // Default stream formatting would print 1e-7 with an exponent and round 3.999999999999999 to 4.
  const std::pair<double, std::string_view> cases[] = {
      {100.0, "100"},      {0.0, "0"},       {60.0, "60"}, {2.25, "2.25"}, {3.999999999999999, "3.999999999999999"},
      {1e-7, "0.0000001"}, {52.06, "52.06"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(format_numeric_score(v), want);
}

TEST(PasswordGenerateOutput, HumanAndJson) {
  auto human = password_generate_output(common::RandomPasswordOptions{}, false);
  ASSERT_TRUE(human.has_value());
  ASSERT_EQ(human->size(), 17u);
  EXPECT_EQ(human->view().back(), '\n');

  auto json = password_generate_output(common::RandomPasswordOptions{}, true);
  ASSERT_TRUE(json.has_value());
  const std::string_view j = json->view();
  // Adding 16 is right only while no generated character needs a JSON escape, which would take
  // extra bytes.
  ASSERT_EQ(j.size(), std::string_view("{\n  \"password\": \"\"\n}\n").size() + 16);
  EXPECT_TRUE(j.starts_with("{\n  \"password\": \"")) << j;
  EXPECT_TRUE(j.ends_with("\"\n}\n")) << j;
}

TEST(PasswordGenerateOutput, EmptyPasswords) {
  EXPECT_EQ(password_generate_output(common::RandomPasswordOptions{0, true, true, true}, false)->view(), "\n");
  EXPECT_EQ(password_generate_output(common::PassphraseOptions{0}, true)->view(), "{\n  \"password\": \"\"\n}\n");
}

TEST(PasswordGenerateOutput, DefaultPassphrase) {
  auto out = password_generate_output(common::PassphraseOptions{}, false);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->view().back(), '\n');
  // Random words give no fixed length, so this is a lower bound: 20 + 4 + 1 = 25 bytes, line break
  // included.
  EXPECT_GE(out->size(), 5 * 4 + 4 + 1);
}

TEST(SerializePasswordOutput, EscapesTheText) {
  // The serializer stops at the closing brace; the line break that ends the command's JSON is not
  // part of its result.
  EXPECT_EQ(serialize_password_output("a\"b\\c")->view(), "{\n  \"password\": \"a\\\"b\\\\c\"\n}");
}

}  // namespace
}  // namespace kivo::cli
