// The one writer of human output: every text it interpolates is shown with
// its control characters escaped.
//
// Names, titles, addresses and messages in a human layout may come from
// others (a co-member of a shared vault, the service). `format_shown` is
// fmt::format where every string argument is escaped by `escape_controls`,
// so a layout line cannot forget to escape one: a name with ESC, CR, a line
// break or a right-to-left override comes out as \u{1b}, \r, \n, \u{202e}
// and never drives the terminal, forges a line or reorders it. Numbers and
// other non-text arguments are formatted as usual. A fragment the program
// has laid out itself (a sub-line already built by `format_shown`, or a
// text of its own holding line breaks) is passed as `verbatim(...)`; a text
// whose line breaks are kept (a note of several lines) as
// `shown(text, LineBreaks::Keep)`, a document shown as written as
// `shown(text, LineBreaks::Document)`.
//
// The commands lay out their human text with `format_shown`. `escape_controls`
// itself is right only where a layout is appended piece by piece into one
// buffer that holds secrets (the rendered item fields), so that no
// formatted copy of a value is made on the way; the log record and the
// JSON reader's debug quoting call it too. JSON output and a value asked
// for alone (`--field`, a token's text) are written as stored.
//
// Escaping is idempotent: an escaped text holds no control character, so
// passing one again changes nothing.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "base/escape.h"

namespace base {

// Text from others, escaped when formatted.
struct Shown {
  std::string_view text;
  LineBreaks line_breaks = LineBreaks::Escape;
};

inline Shown shown(std::string_view text, LineBreaks line_breaks = LineBreaks::Escape) {
  return Shown{text, line_breaks};
}

// The program's own, already laid-out text: formatted as it is.
struct Verbatim {
  std::string_view text;
};

inline Verbatim verbatim(std::string_view text) { return Verbatim{text}; }

namespace shown_detail {

template <class T>
inline constexpr bool is_text = std::is_convertible_v<const T&, std::string_view>;

template <class T>
using Arg = std::conditional_t<is_text<T>, Shown, const T&>;

template <class T>
Arg<T> arg(const T& value) {
  if constexpr (is_text<T>) {
    return Shown{std::string_view(value)};
  } else {
    return value;
  }
}

}  // namespace shown_detail

// fmt::format for human output: every string argument is escaped.
template <class... T>
std::string format_shown(fmt::format_string<shown_detail::Arg<T>...> format, const T&... args) {
  return fmt::format(format, shown_detail::arg<T>(args)...);
}

}  // namespace base

template <>
struct fmt::formatter<base::Shown> : fmt::formatter<std::string_view> {
  auto format(const base::Shown& value, fmt::format_context& ctx) const -> decltype(ctx.out()) {
    return fmt::formatter<std::string_view>::format(base::escape_controls(value.text, value.line_breaks), ctx);
  }
};

template <>
struct fmt::formatter<base::Verbatim> : fmt::formatter<std::string_view> {
  auto format(const base::Verbatim& value, fmt::format_context& ctx) const -> decltype(ctx.out()) {
    return fmt::formatter<std::string_view>::format(value.text, ctx);
  }
};
