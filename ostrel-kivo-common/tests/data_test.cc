#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"
#include "ostrel/kivo_common/password/common_passwords.h"
#include "ostrel/kivo_common/password/string_table.h"
#include "ostrel/kivo_common/password/word_list.h"
#include "ostrel/kivo_common/text.h"
#include "password/data_rules.h"

namespace ostrel::kivo_common {
namespace {

// A table gives back its texts by index and in order, an empty one and
// multi-byte ones included, and serves the sorted-range algorithms.
TEST(StringTable, GivesBackEachText) {
  static constexpr char kBytes[] = "abc" "" "d" "h\xc3\xa9" "zz";
  static constexpr std::uint32_t kStarts[] = {0, 3, 3, 4, 7, 9};
  constexpr StringTable table(std::string_view(kBytes, sizeof kBytes - 1), kStarts);
  static_assert(table.size() == 5 && table[1].empty() && table[3] == "h\xc3\xa9");

  const std::vector<std::string_view> want = {"abc", "", "d", "h\xc3\xa9", "zz"};
  EXPECT_EQ(std::vector<std::string_view>(table.begin(), table.end()), want);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(table[i], want[i]) << i;
  EXPECT_EQ(table.end() - table.begin(), 5);
  EXPECT_EQ(table.begin()[4], "zz");
  EXPECT_EQ(*(table.end() - 2), "h\xc3\xa9");

  static constexpr char kSorted[] = "abcdzz";
  static constexpr std::uint32_t kSortedStarts[] = {0, 0, 3, 4, 6};
  constexpr StringTable sorted(std::string_view(kSorted, sizeof kSorted - 1), kSortedStarts);
  EXPECT_TRUE(std::binary_search(sorted.begin(), sorted.end(), std::string("d")));
  EXPECT_FALSE(std::binary_search(sorted.begin(), sorted.end(), std::string("b")));
  EXPECT_EQ(std::lower_bound(sorted.begin(), sorted.end(), "zz") - sorted.begin(), 3);
  EXPECT_EQ(StringTable({}, {}).size(), 0u);
}

TEST(WordList, FollowsTheBuildRule) { EXPECT_EQ(word_list_violation(WORD_LIST), ""); }

TEST(WordList, HyphenatedWords) {
  std::vector<std::string_view> hyphenated;
  for (auto w : WORD_LIST) {
    if (w.find('-') != std::string_view::npos) hyphenated.push_back(w);
  }
  EXPECT_EQ(hyphenated, (std::vector<std::string_view>{"drop-down", "felt-tip", "t-shirt", "yo-yo"}));
}

// The checker itself catches each kind of fault.
TEST(WordList, CheckerFindsBrokenLists) {
  using Edit = void (*)(std::vector<std::string_view>&);
  const std::pair<Edit, std::string_view> cases[] = {
      {[](auto& w) { w.pop_back(); }, "count"},
      {[](auto& w) { std::swap(w[100], w[101]); }, "ascending byte order"},
      {[](auto& w) { w[100] = "Abc"; }, "alphabet"},
      {[](auto& w) { w[100] = "ab"; }, "word length"},
      {[](auto& w) { w[101] = w[100]; }, "ascending byte order"},
  };
  for (const auto& [edit, want] : cases) {
    std::vector<std::string_view> words(WORD_LIST.begin(), WORD_LIST.end());
    edit(words);
    EXPECT_EQ(word_list_violation(words), want);
  }
}

TEST(CommonPasswords, FollowsTheBuildRule) { EXPECT_EQ(common_passwords_violation(COMMON_PASSWORDS), ""); }

TEST(CommonPasswords, LowerCaseInEveryScript) {
  int cyrillic = 0;
  for (std::string_view e : COMMON_PASSWORDS) {
    ASSERT_TRUE(base::is_valid_utf8(e)) << e;
    EXPECT_EQ(to_lower_full(e), e);
    bool has_cyrillic = false;
    for (std::size_t pos = 0; pos < e.size();) {
      const char32_t c = base::next_code_point(e, pos);
      EXPECT_FALSE(u_isUUppercase(static_cast<UChar32>(c))) << e;
      EXPECT_FALSE(u_iscntrl(static_cast<UChar32>(c))) << e;
      UErrorCode status = U_ZERO_ERROR;
      if (uscript_getScript(static_cast<UChar32>(c), &status) == USCRIPT_CYRILLIC) has_cyrillic = true;
    }
    cyrillic += has_cyrillic;
  }
  // Most of the 45 entries beyond ASCII are Cyrillic.
  EXPECT_GT(cyrillic, 45 / 2);
}

TEST(CommonPasswords, CheckerFindsBrokenLists) {
  using Edit = void (*)(std::vector<std::string_view>&);
  const std::pair<Edit, std::string_view> cases[] = {
      {[](auto& e) { e.pop_back(); }, "count"},
      {[](auto& e) { e[5000] = e[5001]; }, "order"},
      {[](auto& e) { std::swap(e[5000], e[5001]); }, "order"},
      {[](auto& e) { e[5000] = "Ab"; }, "upper-case letter"},
      {[](auto& e) { e[5000] = "a\tb"; }, "control character"},
  };
  for (const auto& [edit, want] : cases) {
    std::vector<std::string_view> entries(COMMON_PASSWORDS.begin(), COMMON_PASSWORDS.end());
    edit(entries);
    EXPECT_EQ(common_passwords_violation(entries), want);
  }
}

}  // namespace
}  // namespace ostrel::kivo_common
