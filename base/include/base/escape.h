// Showing text from others without letting it drive the terminal.
#pragma once

#include <string>
#include <string_view>

namespace base {

// How `escape_controls` treats line breaks and tabs.
enum class LineBreaks {
  // Every one escaped: the text stays on its line.
  Escape,
  // A line feed stays, for texts of several lines.
  Keep,
  // A line feed, a carriage return just before one and a tab stay: a
  // document (Markdown with code blocks) shown as it was written.
  Document,
};

// `text` with every control character written as a visible escape, so that
// text from others (names in shared vaults, the service's messages) is
// printed without driving the terminal, forging lines or reordering what
// the line shows: C0 controls, DEL, C1 controls (U+0080 to U+009F), the
// bidirectional embeddings, overrides and isolates (U+202A to U+202E,
// U+2066 to U+2069) and the line and paragraph separators (U+2028, U+2029)
// become \n \r \t \0 or \u{hex} (as in \u{1b}, \u{85}, \u{202e}).
// Everything else stays as it is, right-to-left letters, combining marks
// and joiners included: they show the text as written and do not move the
// rest of the line. The one helper for this:
// `base::json::debug_quote` is it with quotation marks around (and the
// quotation mark and the reverse solidus escaped); the item debug form and
// every human layout use one of the two.
std::string escape_controls(std::string_view text, LineBreaks line_breaks = LineBreaks::Escape);

// A byte string in the debug form of diagnostics: b"h3", with \" \\ \n \r \t
// and \xhh for every other byte outside printable ASCII.
std::string debug_quote_bytes(std::string_view bytes);

}  // namespace base
