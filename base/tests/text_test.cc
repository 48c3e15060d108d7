/*
 * Checks the text helpers by comparing their output with literal expected bytes. Trimming and
 * control escaping run as parameterized suites over tables of Case, so a failing row is reported
 * under its own name; the remaining tests loop over small local tables or assert directly. No
 * state is shared between tests. Much of the input is deliberately malformed UTF-8, since the
 * helpers must pass stray bytes through unchanged or, when decoding, replace them.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/escape.h"

namespace base {
namespace {

// The fields are views, so a row with an embedded NUL must pass an explicit length; built from a
// plain literal, the view would end at the NUL.
struct Case {
  std::string_view name, input, want;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// It prints the row's name in place of raw control or malformed bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// White space here is the Unicode set, and a byte that does not decode ends the trimming. In
// SpaceAfterMalformed the ideographic space and the plain space are removed from the end, then the
// lone E2 stops it. The overlong row splits its literal because a hex escape takes every hex digit
// that follows, so the letter a would otherwise join \xa0.
constexpr Case kTrimCases[] = {
    {"Empty", "", ""},
    {"OnlySpaces", "  ", ""},
    {"InnerSpaceStays", " a b ", "a b"},
    {"AsciiControls", "\t\n\v\f\r a", "a"},
    {"NoBreakAndIdeographic", "\u00a0a\u3000", "a"},
    {"LineSeparatorAndNarrow", "\u2028a\u205f\u202f", "a"},
    {"ZeroWidthIsNoWhiteSpace", "\u200ba", "\u200ba"},
    {"NextLine", "a\u0085", "a"},
    {"OghamAndEnQuad", "\u1680\u2000a\u200a\u2029", "a"},
    {"MalformedByteStays", " \xff ", "\xff"},
    {"OverlongSpaceStays",
     "\xc0\xa0"
     "a",
     "\xc0\xa0"
     "a"},
    {"TruncatedSequenceStays", "a \xe2\x80", "a \xe2\x80"},
    {"SpaceAfterMalformed", "\xe2 \u3000", "\xe2"},
};

class TrimWhiteSpace : public testing::TestWithParam<Case> {};

TEST_P(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space(GetParam().input), GetParam().want);
}

// The row name becomes part of the test name, so names must be unique within a table and use only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(All, TrimWhiteSpace, testing::ValuesIn(kTrimCases),
                         [](const auto& i) { return std::string(i.param.name); });

// NoBreakSpaceStays marks the difference from kTrimCases, where the same character is removed.
constexpr Case kAsciiTrimCases[] = {
    {"Empty", "", ""},
    {"Controls", "\t\n\v\f\r beta \r\n", "beta"},
    {"InnerSpaceStays", " a b ", "a b"},
    {"NoBreakSpaceStays", "\u00a0beta\u00a0", "\u00a0beta\u00a0"},
    {"OnlySpaces", " \n ", ""},
};

class TrimAsciiWhiteSpace : public testing::TestWithParam<Case> {};

TEST_P(TrimAsciiWhiteSpace, RemovesAsciiWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_ascii_white_space(GetParam().input), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(All, TrimAsciiWhiteSpace, testing::ValuesIn(kAsciiTrimCases),
                         [](const auto& i) { return std::string(i.param.name); });

constexpr Case kEscapeCases[] = {
    {"PlainTextStays", "Caf\u00e9 \"x\" a\\b", "Caf\u00e9 \"x\" a\\b"},
    {"LineBreaksAndTab", "x\n- [AAAA]: Fake\r\t", "x\\n- [AAAA]: Fake\\r\\t"},
    {"EscapeAndBell", "\x1b]52;c;aGk=\x07\x1b[2J", "\\u{1b}]52;c;aGk=\\u{7}\\u{1b}[2J"},
    {"NulAndDel", std::string_view("a\0b\x7f", 4), "a\\0b\\u{7f}"},
    {"C1Controls", "\u0085\u009b2J\u0080", "\\u{85}\\u{9b}2J\\u{80}"},
    {"NoBreakSpaceIsNoControl", "\u00a0\u00ff", "\u00a0\u00ff"},
    {"LoneBytesStay", "\xc2 \x9b", "\xc2 \x9b"},
    {"LeftToRightEmbedding", "a\u202ab", "a\\u{202a}b"},
    {"RightToLeftEmbedding", "a\u202bb", "a\\u{202b}b"},
    {"PopDirectionalFormatting", "a\u202cb", "a\\u{202c}b"},
    {"LeftToRightOverride", "a\u202db", "a\\u{202d}b"},
    {"RightToLeftOverride", "invoice\u202etxt.exe", "invoice\\u{202e}txt.exe"},
    {"LeftToRightIsolate", "a\u2066b", "a\\u{2066}b"},
    {"RightToLeftIsolate", "a\u2067b", "a\\u{2067}b"},
    {"FirstStrongIsolate", "a\u2068b", "a\\u{2068}b"},
    {"PopDirectionalIsolate", "a\u2069b", "a\\u{2069}b"},
    {"LineSeparator", "one\u2028two", "one\\u{2028}two"},
    {"ParagraphSeparator", "one\u2029two", "one\\u{2029}two"},
    {"ReorderingAtTheEnd", "end\u202e", "end\\u{202e}"},
    // Neighbours of the escaped ranges, and text that only looks like them, stay.
    {"NeighboursStay", "\u2027\u202f\u2065\u206a\u200e\u200f\u061c", "\u2027\u202f\u2065\u206a\u200e\u200f\u061c"},
    {"CutSequenceStays", "a\xe2\x80", "a\xe2\x80"},
    {"RightToLeftLettersStay", "\u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627", "\u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627"},
    {"CombiningMarksStay", "e\u0301 a\u0308 \u0915\u094d\u0937", "e\u0301 a\u0308 \u0915\u094d\u0937"},
    {"JoinedEmojiStay", "\U0001F469\u200D\U0001F4BB \U0001F44D\U0001F3FD \u2764\uFE0F", "\U0001F469\u200D\U0001F4BB \U0001F44D\U0001F3FD \u2764\uFE0F"},
    {"JoinersStay", "a\u200cb\u200dc", "a\u200cb\u200dc"},
};

class EscapeControls : public testing::TestWithParam<Case> {};

TEST_P(EscapeControls, WritesEveryControlAsAnEscape) {
  EXPECT_EQ(escape_controls(GetParam().input), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(All, EscapeControls, testing::ValuesIn(kEscapeCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Keep spares only the line feed. A carriage return is escaped even directly before one, and
// U+2028 is still escaped although it separates lines.
TEST(EscapeControls, KeepsLineBreaksWhenAsked) {
  EXPECT_EQ(escape_controls("one\r\ntwo\x1b[1m\n", LineBreaks::Keep), "one\\r\ntwo\\u{1b}[1m\n");
  EXPECT_EQ(escape_controls("a\u2028b\n", LineBreaks::Keep), "a\\u{2028}b\n");
}

// Document mode also keeps tabs, and keeps a carriage return only when a line feed comes right
// after it. Of the two in "a\r\r\n" the first is followed by another carriage return and is
// escaped; the second stays.
TEST(EscapeControls, KeepsADocumentAsWritten) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {"TabsAndLineFeeds", "```\n\tcode\there\n```\n", "```\n\tcode\there\n```\n"},
      {"CarriageReturnBeforeLineFeed", "# Title\r\n\r\nline\r\n", "# Title\r\n\r\nline\r\n"},
      {"LoneCarriageReturn", "over\rwritten", "over\\rwritten"},
      {"CarriageReturnAtTheEnd", "tail\r", "tail\\r"},
      {"CarriageReturnsBeforeOneLineFeed", "a\r\r\n", "a\\r\r\n"},
      {"OtherControls", "red \x1b[31m\x07\v\f", "red \\u{1b}[31m\\u{7}\\u{b}\\u{c}"},
      {"Nul", std::string_view("a\0b", 3), "a\\0b"},
      {"Reordering", "swap \u202etxt\u2029", "swap \\u{202e}txt\\u{2029}"},
      {"Text", "Caf\u00e9 \u05e9\u05dc\u05d5\u05dd", "Caf\u00e9 \u05e9\u05dc\u05d5\u05dd"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_controls(c.input, LineBreaks::Document), c.want) << c.name;
}

TEST(RemoveWhiteSpace, RemovesEverywhere) {
  EXPECT_EQ(remove_white_space(" JBSW Y3DP\tEHPK\n3PXP\u00a0"), "JBSWY3DPEHPK3PXP");
  // The expected literal is split because b is a hex digit and would be read as part of the \xff
  // escape.
  EXPECT_EQ(remove_white_space("a\xff b"),
            "a\xff"
            "b");
}

TEST(NextCodePoint, DecodesAndReplacesMalformedBytes) {
  struct Step {
    std::string_view input;
    char32_t want;
    std::size_t advance;
  };
  // A malformed sequence yields U+FFFD and advances a single byte, whatever length its lead byte
  // announces, so the following bytes are decoded afresh: after "\xc3(" the next call starts at
  // the parenthesis. The last two rows are well-formed in shape but would decode to the surrogate
  // D800 and to 110000, beyond the last code point.
  const Step steps[] = {
      {"a", U'a', 1},
      {"\u00e9", 0xE9, 2},
      {"\u20ac", 0x20AC, 3},
      {"\U0001F600", 0x1F600, 4},
      {"\xff", 0xFFFD, 1},
      {"\xc3", 0xFFFD, 1},
      {"\xc3(", 0xFFFD, 1},
      {"\xc0\xa0", 0xFFFD, 1},
      {"\xed\xa0\x80", 0xFFFD, 1},
      {"\xf4\x90\x80\x80", 0xFFFD, 1},
  };
  for (const Step& s : steps) {
    std::size_t pos = 0;
    EXPECT_EQ(next_code_point(s.input, pos), s.want) << testing::PrintToString(s.input);
    EXPECT_EQ(pos, s.advance) << testing::PrintToString(s.input);
  }
}

TEST(AsciiCase, LowerCasesOnlyAsciiLetters) {
  // The characters @ and [ sit directly before A and after Z, so they catch an off-by-one in the
  // range. Both UTF-8 bytes of the umlaut lie outside ASCII and stay.
  EXPECT_EQ(to_ascii_lower("Set-Cookie: ÄB@[Z]"), "set-cookie: Äb@[z]");
  EXPECT_EQ(to_ascii_lower('Q'), 'q');
  EXPECT_EQ(to_ascii_lower('@'), '@');
}

TEST(AsciiCase, EqualsIgnoringCase) {
  struct Pair {
    std::string_view a, b;
    bool want;
  };
  // The pairs [ and {, @ and `, and the last bytes of the two umlauts (84 and A4) differ by 20
  // hex, just as A and a do. A comparison that merely ignored that bit would wrongly call them
  // equal.
  const Pair pairs[] = {
      {"Set-Cookie", "set-cookie", true},
      {"", "", true},
      {"HttpOnly", "HTTPONLY", true},
      {"cookie", "cookies", false},
      {"[", "{", false},
      {"@", "`", false},
      {"\u00c4", "\u00e4", false},
      {"x-qz-uid", "X-QZ-UID", true},
  };
  for (const Pair& p : pairs) EXPECT_EQ(equals_ignore_ascii_case(p.a, p.b), p.want) << p.a << " / " << p.b;
}

TEST(DebugQuoteBytes, EscapesEveryByteOutsidePrintableAscii) {
  // NUL is written \x00 here, unlike the \0 of escape_controls.
  EXPECT_EQ(debug_quote_bytes("h3"), "b\"h3\"");
  // UTF-8 included: the form is of bytes, not of text.
  EXPECT_EQ(debug_quote_bytes(std::string_view("a\"\\\n\r\t\0\x7f\xc3\xa9", 10)),
            "b\"a\\\"\\\\\\n\\r\\t\\x00\\x7f\\xc3\\xa9\"");
}

}  // namespace
}  // namespace base
