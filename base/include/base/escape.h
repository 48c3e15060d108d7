// Showing text from others without letting it drive the terminal.
#pragma once

#include <string>
#include <string_view>

namespace base {

// How `escape_controls` treats a line feed.
enum class LineBreaks { Escape, Keep };

// `text` with every control character written as a visible escape, so that
// text from others (names in shared vaults, the service's messages) is
// printed without driving the terminal or forging lines: C0 controls, DEL
// and C1 controls (U+0080 to U+009F) become \n \r \t \0 or \u{hex} (as in
// \u{1b}, \u{85}); everything else stays. With LineBreaks::Keep a line feed
// stays, for texts of several lines. The one helper for this:
// `base::json::debug_quote` is it with quotation marks around (and the
// quotation mark and the reverse solidus escaped); the item debug form and
// every human layout use one of the two.
std::string escape_controls(std::string_view text, LineBreaks line_breaks = LineBreaks::Escape);

// A byte string in the debug form of diagnostics: b"h3", with \" \\ \n \r \t
// and \xhh for every other byte outside printable ASCII.
std::string debug_quote_bytes(std::string_view bytes);

}  // namespace base
