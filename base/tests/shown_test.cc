/*
 * Checks that text put into a format string comes out with its control characters escaped, while
 * the format string's own line breaks and text marked as verbatim pass through. A table compares
 * finished strings for the argument types and line-break modes, and a second test holds the
 * formatter to the result of `escape_controls`.
 */
#include "base/shown.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace base {
namespace {

TEST(FormatShown, EscapesEveryTextArgument) {
  const std::string title = "Mail\x1b]52;c;SGk=\x07";
  const std::string_view vault = "x\n- [AAAA]: Fake";
  const char* reason = "bad\rkey\x7f";
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Padding counts the escaped text: a tab between two letters becomes four characters, so a width
  // of 8 adds four spaces. The last case feeds a finished result through again; its backslashes
  // must not be escaped a second time.
  const Case cases[] = {
      {"String", format_shown("- {}", title), "- Mail\\u{1b}]52;c;SGk=\\u{7}"},
      {"StringView", format_shown("Vault: {}\n", vault), "Vault: x\\n- [AAAA]: Fake\n"},
      {"CharPointer", format_shown("({})", reason), "(bad\\rkey\\u{7f})"},
      {"C1Controls", format_shown("{}", std::string("a\u009bb\u0085c")), "a\\u{9b}b\\u{85}c"},
      {"PlainTextUnchanged", format_shown("{} and {}", std::string("caf\u00e9"), "ok"), "caf\u00e9 and ok"},
      {"NumbersAsUsual", format_shown("{} of {:>3} ({})", title, 7, 2.5), "Mail\\u{1b}]52;c;SGk=\\u{7} of   7 (2.5)"},
      {"WidthAppliesToTheEscapedText", format_shown("[{:<8}]", std::string("a\tb")), "[a\\tb    ]"},
      {"VerbatimStaysAsLaidOut", format_shown("{}{}", verbatim("line one\n"), title),
       "line one\nMail\\u{1b}]52;c;SGk=\\u{7}"},
      {"KeptLineBreaks", format_shown("- Note: {}\n", shown("one\x1b[1m\ntwo", LineBreaks::Keep)),
       "- Note: one\\u{1b}[1m\ntwo\n"},
      {"ReorderingControls", format_shown("{}: {}", std::string("invoice\u202etxt.exe"), "a\u2066b\u2029c"),
       "invoice\\u{202e}txt.exe: a\\u{2066}b\\u{2029}c"},
      {"DocumentKeepsTabsAndLineEnds", format_shown("{}", shown("\tx\r\n\x1b", LineBreaks::Document)),
       "\tx\r\n\\u{1b}"},
      {"EscapedTwiceIsEscapedOnce", format_shown("{}", format_shown("{}", title)), "Mail\\u{1b}]52;c;SGk=\\u{7}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(FormatShown, ShownFormatsLikeEscapeControls) {
  // The length of 12 is given because the text holds a NUL after `nul`; without it the string
  // would end there and the other controls would go untested.
  const std::string text = std::string("nul\0tab\tend\x1b", 12);
  EXPECT_EQ(fmt::format("{}", shown(text)), escape_controls(text));
  EXPECT_EQ(fmt::format("{}", shown("a\nb", LineBreaks::Keep)), "a\nb");
}

}  // namespace
}  // namespace base
