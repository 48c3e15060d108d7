#include "ostrel/kivo_common/password/password_generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>
#include <string>

#include "ostrel/kivo_common/password/word_list.h"
#include "ostrel/kivo_common/string_modifiers.h"

namespace ostrel::kivo_common {
namespace {

// Hands out scripted 32-bit values, most significant byte first; fails when
// the script runs out.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::initializer_list<std::uint32_t> values) : values_(values) {}
  base::Result<void> fill(std::span<std::uint8_t> out) override {
    if (out.size() != 4 || values_.empty()) return base::fail("script exhausted");
    const std::uint32_t v = values_.front();
    values_.pop_front();
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    ++draws_;
    return {};
  }
  int draws() const { return draws_; }

 private:
  std::deque<std::uint32_t> values_;
  int draws_ = 0;
};

// Chi-square statistic of `counts` against a uniform spread over `k` values.
double chi_square(const std::map<char, int>& counts, int k, int total) {
  const double expected = static_cast<double>(total) / k;
  double chi = 0;
  for (const auto& [c, n] : counts) chi += (n - expected) * (n - expected) / expected;
  chi += (k - static_cast<int>(counts.size())) * expected;  // values never drawn
  return chi;
}

TEST(Uniform, RejectsTheBiasedTopOfTheRange) {
  // 2^32 mod 10 = 6: the top six values would favour 0 to 5.
  ScriptedRandom random({0xFFFFFFFF, 0xFFFFFFFA, 0xFFFFFFF9, 17});
  auto r = random.uniform(0, 10);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 9u);  // 0xFFFFFFF9 = 4294967289, the last value kept
  EXPECT_EQ(random.draws(), 3);
  EXPECT_EQ(*random.uniform(5, 7), 6u);  // 17 mod 2 = 1
}

struct PickCase {
  const char* name;
  std::string_view chars;
  std::optional<char> previous;
  std::uint32_t draw;
  char want;
};

void PrintTo(const PickCase& c, std::ostream* os) { *os << c.name; }

const PickCase kPickCases[] = {
    {"NoPrevious", "abc", std::nullopt, 2, 'c'}, {"PreviousNotInList", "abc", 'x', 1, 'b'},
    {"BeforePrevious", "abc", 'b', 0, 'a'},      {"AfterPreviousShifts", "abc", 'b', 1, 'c'},
    {"PreviousFirst", "abc", 'a', 0, 'b'},
};

class PickChar : public testing::TestWithParam<PickCase> {};

TEST_P(PickChar, MapsTheDrawAroundThePrevious) {
  const PickCase& c = GetParam();
  ScriptedRandom random({c.draw});
  auto r = pick_char(random, c.chars, c.previous);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, c.want);
}

INSTANTIATE_TEST_SUITE_P(All, PickChar, testing::ValuesIn(kPickCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(PickChar, Failures) {
  ScriptedRandom random({});
  auto only_previous = pick_char(random, "a", 'a');
  ASSERT_FALSE(only_previous.has_value());
  EXPECT_EQ(only_previous.error().message(), "No character available that differs from the previous one");
  auto empty = pick_char(random, "", 'a');
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "Could not get char from dictionary");
  EXPECT_EQ(random.draws(), 0);
}

TEST(PickChar, OthersThanPreviousAreUniform) {
  std::map<char, int> counts;
  const int total = 22 * 4000;
  for (int i = 0; i < total; ++i) ++counts[*pick_char(thread_random(), LOWERCASE_SET, 'a')];
  EXPECT_EQ(counts.count('a'), 0u);
  // 22 values, 21 degrees of freedom; the bound is passed by chance about
  // once in three million runs.
  EXPECT_LT(chi_square(counts, 22, total), 71.0);
}

TEST(BuildDictionary, ConcatenatesTheChosenSets) {
  EXPECT_EQ(build_dictionary({0, false, false, false}), "abcdefghjkmnpqrstuvwxyz");
  EXPECT_EQ(build_dictionary({0, true, true, true}),
            "abcdefghjkmnpqrstuvwxyzABCDEFGHJKMNPQRSTUVWXYZ0123456789!@#$%^&*");
  EXPECT_EQ(build_dictionary({0, true, false, true}), "abcdefghjkmnpqrstuvwxyz0123456789!@#$%^&*");
}

TEST(ContainsAnyChar, ComparesCodePoints) {
  EXPECT_TRUE(contains_any_char("xyz", "abz"));
  EXPECT_FALSE(contains_any_char("xyz", "abc"));
  EXPECT_FALSE(contains_any_char("", "abc"));
  // "é" (C3 A9) and "é" do not share code points with "é" split into bytes.
  EXPECT_TRUE(contains_any_char("é", "caf\xc3\xa9"));
  EXPECT_FALSE(contains_any_char("\xc3\xa8", "caf\xc3\xa9"));
}

TEST(RandomPassword, ScriptedDrawsFillTheTail) {
  // All flags on; the first character is "a", so each class is missing and is
  // drawn from its own set at the end.
  ScriptedRandom missing({0, 0, 0, 0});
  EXPECT_EQ(generate_password(RandomPasswordOptions{4, true, true, true}, missing)->view(), "aA0!");
  // Upper case only, already present: its tail position goes to the whole
  // dictionary, as do those of the flags that are off.
  ScriptedRandom present({23, 0, 0, 0});
  EXPECT_EQ(generate_password(RandomPasswordOptions{4, false, true, false}, present)->view(), "Aaba");
}

TEST(RandomPassword, FailureIsWrapped) {
  ScriptedRandom random({});
  auto r = generate_password(RandomPasswordOptions{}, random);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Error generating random password");
  EXPECT_EQ(r.error().cause()->message(), "script exhausted");
}

bool in(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

struct RandomCase {
  const char* name;
  RandomPasswordOptions options;
};

void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.name; }

const RandomCase kRandomCases[] = {
    {"Empty", {0, true, true, true}},           {"One", {1, true, true, true}},
    {"Three", {3, true, true, true}},           {"FourAllClasses", {4, true, true, true}},
    {"Default", {16, true, true, true}},        {"LowercaseOnly", {12, false, false, false}},
    {"DigitsNoUpper", {8, true, false, false}}, {"SymbolsOnly", {5, false, false, true}},
    {"Long", {200, true, true, true}},
};

class RandomPassword : public testing::TestWithParam<RandomCase> {};

TEST_P(RandomPassword, KeepsItsRules) {
  const RandomPasswordOptions& o = GetParam().options;
  const std::string dictionary = build_dictionary(o);
  for (int i = 0; i < 500; ++i) {
    auto r = generate_password(o);
    ASSERT_TRUE(r.has_value());
    const std::string_view p = r->view();
    ASSERT_EQ(p.size(), o.length);
    for (std::size_t j = 0; j < p.size(); ++j) {
      ASSERT_TRUE(in(dictionary, p[j])) << p;
      ASSERT_TRUE(j == 0 || p[j] != p[j - 1]) << p;
    }
    if (o.length >= 4) {
      EXPECT_TRUE(!o.uppercase_letters || contains_any_char(UPPERCASE_SET, p)) << p;
      EXPECT_TRUE(!o.numbers || contains_any_char(DIGIT_SET, p)) << p;
      EXPECT_TRUE(!o.symbols || contains_any_char(SYMBOL_SET, p)) << p;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, RandomPassword, testing::ValuesIn(kRandomCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(RandomPassword, FirstCharacterIsUniformOverTheDictionary) {
  std::map<char, int> counts;
  const int total = 64 * 1500;
  for (int i = 0; i < total; ++i) ++counts[generate_password(RandomPasswordOptions{1, true, true, true})->view()[0]];
  // 63 degrees of freedom; chance of passing the bound about one in three million.
  EXPECT_LT(chi_square(counts, 64, total), 137.0);
}

TEST(Passphrase, ScriptedDrawsComeWordsFirst) {
  // Word 0 and its digit, word 7774 and its digit, then the one gap.
  ScriptedRandom random({0, 5, 7774, 9, 3});
  auto r = generate_password(PassphraseOptions{2, WordSeparator::Numbers, true, true}, random);
  EXPECT_EQ(r->view(), "Abacus53Zoom9");
}

TEST(Passphrase, ScriptedSymbolSeparators) {
  ScriptedRandom random({1, 2, 3, 17, 10});
  auto r = generate_password(PassphraseOptions{3, WordSeparator::NumbersAndSymbols, false, false}, random);
  EXPECT_EQ(r->view(), "abdomen*abdominal!abide");
}

struct SeparatorCase {
  WordSeparator separator;
  std::string_view allowed;
};

TEST(Passphrase, EverySeparatorKind) {
  const SeparatorCase cases[] = {
      {WordSeparator::Hyphens, "-"},
      {WordSeparator::Spaces, " "},
      {WordSeparator::Periods, "."},
      {WordSeparator::Commas, ","},
      {WordSeparator::Underscores, "_"},
      {WordSeparator::Numbers, "0123456789"},
      {WordSeparator::NumbersAndSymbols, "0123456789!@#$%^&*"},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 200; ++i) {
      auto s = generate_separator(thread_random(), c.separator);
      ASSERT_TRUE(s.has_value());
      ASSERT_EQ(s->size(), 1u);
      ASSERT_TRUE(in(c.allowed, (*s)[0])) << *s;
    }
  }
}

TEST(Passphrase, DefaultsGiveFiveCapitalisedNumberedWords) {
  for (int i = 0; i < 300; ++i) {
    const std::string p(generate_password(PassphraseOptions{})->view());
    // Split at the hyphens that follow a digit: words themselves may hold one.
    std::vector<std::string> words;
    std::string word;
    for (std::size_t j = 0; j < p.size(); ++j) {
      if (p[j] == '-' && j > 0 && p[j - 1] >= '0' && p[j - 1] <= '9') {
        words.push_back(word);
        word.clear();
      } else {
        word.push_back(p[j]);
      }
    }
    words.push_back(word);
    ASSERT_EQ(words.size(), 5u) << p;
    for (const std::string& w : words) {
      ASSERT_GE(w.size(), 4u) << p;
      ASSERT_TRUE(w[0] >= 'A' && w[0] <= 'Z') << p;
      ASSERT_TRUE(w.back() >= '0' && w.back() <= '9') << p;
      std::string base = w.substr(0, w.size() - 1);
      base[0] = static_cast<char>(base[0] - 'A' + 'a');
      ASSERT_TRUE(std::binary_search(WORD_LIST.begin(), WORD_LIST.end(), base)) << p;
    }
  }
}

TEST(Passphrase, CountZeroAndOne) {
  for (auto sep : {WordSeparator::Hyphens, WordSeparator::Numbers, WordSeparator::NumbersAndSymbols}) {
    EXPECT_EQ(generate_password(PassphraseOptions{0, sep, true, true})->view(), "");
    const std::string one(generate_password(PassphraseOptions{1, sep, false, false})->view());
    EXPECT_TRUE(std::binary_search(WORD_LIST.begin(), WORD_LIST.end(), one)) << one;
  }
}

TEST(Passphrase, PlainWordsHoldOnlyLettersAndHyphens) {
  for (int i = 0; i < 200; ++i) {
    const std::string p(generate_password(PassphraseOptions{6, WordSeparator::Hyphens, false, false})->view());
    for (char c : p) ASSERT_TRUE((c >= 'a' && c <= 'z') || c == '-') << p;
  }
}

TEST(Passphrase, WordDrawsAreUniform) {
  // Buckets of 311 neighbouring words (25 buckets over the 7,775 words).
  std::map<char, int> counts;
  const int total = 25 * 2000;
  for (int i = 0; i < total; ++i) {
    const std::string w(generate_password(PassphraseOptions{1, WordSeparator::Hyphens, false, false})->view());
    const auto at = std::lower_bound(WORD_LIST.begin(), WORD_LIST.end(), w) - WORD_LIST.begin();
    ++counts[static_cast<char>(at / 311)];
  }
  // 24 degrees of freedom.
  EXPECT_LT(chi_square(counts, 25, total), 77.0);
}

struct CapitalizeCase {
  std::string word, want;
};

TEST(CapitalizeFirst, UsesTheUnicodeUpperCaseMapping) {
  const CapitalizeCase cases[] = {
      {"", ""},
      {"abacus", "Abacus"},
      {"drop-down", "Drop-down"},
      {"yo-yo", "Yo-yo"},
      {"éclair", "Éclair"},
      {"ßig", "SSig"},       // a mapping longer than the character
      {"ǆungla", "Ǆungla"},  // U+01C6 maps to U+01C4, not to the title case
      {"Zoom", "Zoom"},
      {"1abc", "1abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(capitalize_first(c.word), c.want) << c.word;
}

}  // namespace
}  // namespace ostrel::kivo_common
