#include "ostrel/kivo_common/password/password_scorer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::kivo_common {
namespace {

using P = PasswordPenalty;
using S = PasswordStrength;

struct ScoreCase {
  const char* name;
  std::string password;
  double score;
  S level;
  std::vector<P> penalties;
};

void PrintTo(const ScoreCase& c, std::ostream* os) { *os << c.name; }

const ScoreCase kScoreCases[] = {
    {"Empty", "", 0.0, S::Vulnerable, {P::NoNumbers, P::NoLowercase, P::NoUppercase, P::NoSymbols, P::Short}},
    {"ControlCharactersOnly",
     "\x01\x02\x7f",
     0.0,
     S::Vulnerable,
     {P::NoNumbers, P::NoLowercase, P::NoUppercase, P::NoSymbols, P::Short}},
    {"CommonPassword",
     "password",
     0.0,
     S::Vulnerable,
     {P::ContainsCommonPassword, P::NoNumbers, P::NoUppercase, P::NoSymbols, P::Short, P::Consecutive}},
    // The penalties describe the input: its upper-case letters count.
    {"CommonPasswordMixedCase",
     "PassWord",
     0.0,
     S::Vulnerable,
     {P::ContainsCommonPassword, P::NoNumbers, P::NoSymbols, P::Short, P::Consecutive}},
    {"CommonCyrillicInCapitals",
     "ПАРОЛЬ",
     0.0,
     S::Vulnerable,
     {P::ContainsCommonPassword, P::NoNumbers, P::NoLowercase, P::NoUppercase, P::NoSymbols, P::Short}},
    // "monkey" and "dragon" are both listed; the one that sorts last goes,
    // "DRAGON" and "Dragon" stay.
    {"OnlyFirstEntryCut", "Dragon!monkey#DRAGON", 87.15, S::Weak, {P::ContainsCommonPassword, P::NoNumbers}},
    // The digits lie inside the cut "abc123": scored without digits, yet no
    // NoNumbers penalty.
    {"DigitsOnlyInsideCut", "Zq!abc123Wv#", 27.5, S::Vulnerable, {P::ContainsCommonPassword, P::Short, P::Progressive}},
    // "pa$$w0rd" is a valid pattern that matches nothing: the walk still ends.
    {"EntryPatternMatchesNothing",
     "xpa$$w0rdx",
     52.06,
     S::Vulnerable,
     {P::ContainsCommonPassword, P::NoUppercase, P::Short, P::Consecutive}},
    // "******" is no valid pattern and is passed over.
    {"EntryPatternDoesNotCompile",
     "x******x",
     25.225,
     S::Vulnerable,
     {P::NoNumbers, P::NoUppercase, P::Short, P::Consecutive}},
    {"SpacesAddPoints", "a b", 5.05, S::Vulnerable, {P::NoNumbers, P::NoUppercase, P::NoSymbols, P::Short}},
    {"Exactly60", "Ab1!Cd2@E", 60.0, S::Vulnerable, {P::Short}},
    {"Exactly90", "ΩΨΦAb1!cd", 90.0, S::Strong, {P::Short}},
    {"NonAsciiOnlyFive",
     "ΩΩΩΩΩ",
     100.0,
     S::Strong,
     {P::NoNumbers, P::NoLowercase, P::NoUppercase, P::NoSymbols, P::Short, P::Consecutive}},
    {"NonAsciiOnlyFour", "ΩΨΦΣ", 80.0, S::Weak, {P::NoNumbers, P::NoLowercase, P::NoUppercase, P::NoSymbols, P::Short}},
    {"NonAsciiOnlyTwo",
     "ΩΩ",
     40.0,
     S::Vulnerable,
     {P::NoNumbers, P::NoLowercase, P::NoUppercase, P::NoSymbols, P::Short, P::Consecutive}},
    {"Sixteen", "Xk#9mQ2!vL7@pR4$", 98.25, S::Strong, {P::Progressive}},
    {"Fifteen", "Xk#9mQ2!vL7@pR4", 93.2, S::Strong, {P::Progressive}},
    {"SeventeenIsPerfect", "Xk#9mQ2!vL7@pR44z", 100.0, S::Strong, {P::Consecutive, P::Progressive}},
    {"Weak", "Tr0ub4dor&3", 75.0, S::Weak, {P::Short}},
    {"RepeatedNotAdjacent", "aXa", 6.250000000000001, S::Vulnerable, {P::NoNumbers, P::NoSymbols, P::Short}},
    {"Rising",
     "abcd",
     3.999999999999999,
     S::Vulnerable,
     {P::NoNumbers, P::NoUppercase, P::NoSymbols, P::Short, P::Progressive}},
    {"Falling", "cba", 2.25, S::Vulnerable, {P::NoNumbers, P::NoUppercase, P::NoSymbols, P::Short, P::Progressive}},
    {"TwoCharactersNeverProgressive",
     "ab",
     2.25,
     S::Vulnerable,
     {P::NoNumbers, P::NoUppercase, P::NoSymbols, P::Short}},
    {"TabsNotCounted", "\t\tAb1!", 16.0, S::Vulnerable, {P::Short}},
    {"CutLeavesSpaces", "Hello World 1!", 60.0, S::Vulnerable, {P::ContainsCommonPassword, P::Consecutive}},
};

class ScorePassword : public testing::TestWithParam<ScoreCase> {};

TEST_P(ScorePassword, GivesScoreLevelAndPenalties) {
  const ScoreCase& c = GetParam();
  const PasswordScore s = score_password(c.password);
  EXPECT_EQ(s.numeric_score, c.score);
  EXPECT_EQ(s.password_score, c.level);
  EXPECT_EQ(s.penalties, c.penalties);
}

INSTANTIATE_TEST_SUITE_P(All, ScorePassword, testing::ValuesIn(kScoreCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct AnalysisCase {
  const char* name;
  std::string text;
  std::uint64_t length, consecutive, non_consecutive, progressive;
};

void PrintTo(const AnalysisCase& c, std::ostream* os) { *os << c.name; }

const AnalysisCase kAnalysisCases[] = {
    {"TwoEqual", "aa", 2, 2, 0, 0},
    {"ThreeEqual", "aaa", 3, 3, 0, 0},
    {"TwoPairs", "aabb", 4, 4, 0, 0},
    {"SameNotAdjacent", "aXa", 3, 0, 2, 0},
    {"RunOfThree", "abc", 3, 0, 0, 3},
    {"RunOfFour", "abcd", 4, 0, 0, 4},
    {"TwoRunsApart", "abcxyz", 6, 0, 0, 6},
    // A run that turns shares its middle character: 3 + 2.
    {"RunsJoined", "abcba", 5, 0, 4, 5},
    // An equal pair keeps the step it interrupts.
    {"EqualPairInsideRun", "abbc", 4, 2, 0, 3},
    {"ControlCharactersSkipped",
     "a\x01"
     "a",
     2, 2, 0, 0},
    {"StepOfTwo", "aceg", 4, 0, 0, 4},
};

class AnalyzePassword : public testing::TestWithParam<AnalysisCase> {};

TEST_P(AnalyzePassword, CountsRunsAndRepeats) {
  const AnalysisCase& c = GetParam();
  const PasswordAnalysis a = analyze_password(c.text);
  EXPECT_EQ(a.length, c.length);
  EXPECT_EQ(a.consecutive_count, c.consecutive);
  EXPECT_EQ(a.non_consecutive_count, c.non_consecutive);
  EXPECT_EQ(a.progressive_count, c.progressive);
}

INSTANTIATE_TEST_SUITE_P(All, AnalyzePassword, testing::ValuesIn(kAnalysisCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(AnalyzePassword, ClassCountsAddUpToLength) {
  const PasswordAnalysis a = analyze_password("aB3 !é\x7f\x85€");
  EXPECT_EQ(a.length, 8u);
  EXPECT_EQ(a.lowercase_letters_count, 1u);
  EXPECT_EQ(a.uppercase_letters_count, 1u);
  EXPECT_EQ(a.numbers_count, 1u);
  EXPECT_EQ(a.spaces_count, 1u);
  EXPECT_EQ(a.symbols_count, 1u);
  // "é", the ill-formed byte 0x85 (read as U+FFFD) and "€"; DEL is not counted.
  EXPECT_EQ(a.other_characters_count, 3u);
}

TEST(PasswordNames, AreTheTextForms) {
  EXPECT_EQ(password_strength_name(S::Vulnerable), "Vulnerable");
  EXPECT_EQ(password_strength_name(S::Weak), "Weak");
  EXPECT_EQ(password_strength_name(S::Strong), "Strong");
  const std::pair<P, std::string_view> names[] = {
      {P::NoLowercase, "NoLowercase"},
      {P::NoUppercase, "NoUppercase"},
      {P::NoNumbers, "NoNumbers"},
      {P::NoSymbols, "NoSymbols"},
      {P::Short, "Short"},
      {P::Consecutive, "Consecutive"},
      {P::Progressive, "Progressive"},
      {P::ContainsCommonPassword, "ContainsCommonPassword"},
  };
  for (const auto& [p, name] : names) EXPECT_EQ(password_penalty_name(p), name);
}

}  // namespace
}  // namespace ostrel::kivo_common
