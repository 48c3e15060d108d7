/*
 * Implements a pull parser for JSON: the caller asks for the value it expects, and the reader
 * moves `index_` forward through `input_` or returns an error with line and column. Containers are
 * read step by step: `open_container`, then `next_element` or `next_key` with `read_colon` until
 * they report the end, then the matching close. Strings without escapes are returned as views into
 * the input, others as views into `scratch_`, which the next string overwrites. `skip_value`
 * passes over a value without building it, and `finish` checks that nothing follows the document.
 */
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "base/encoding.h"
#include "base/escape.h"
#include "base/json.h"
#include "json_scan.h"

namespace base::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point in one to four bytes, for instance 0x20AC as 0xE2 0x82 0xAC. Surrogates are
// not checked here; `parse_escape` sorts them out first.
template <class S>
void push_utf8(S& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Backslashes and quotes are marked before the controls are escaped. The other way round, the
// backslash of a fresh `\n` escape would be doubled.
std::string debug_quote(std::string_view s) {
  std::string marked;
  marked.reserve(s.size());
  for (char c : s) {
    if (c == '"' || c == '\\') marked.push_back('\\');
    marked.push_back(c);
  }
  // Appended, not concatenated: g++ 12 reports a false -Wrestrict overlap
  // for a literal plus a temporary string.
  std::string quoted = escape_controls(marked);
  std::string out;
  out.reserve(quoted.size() + 2);
  out.push_back('"');
  out.append(quoted);
  out.push_back('"');
  return out;
}

namespace {

// Words a number for error messages. A big integer shows its digits as they were written, since no
// fixed-width type holds it.
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::BigInteger: return "integer `" + n.digits + "`";
    case Number::Kind::Float: return "floating point `" + format_double(n.f) + "`";
  }
  return {};
}

}  // namespace

Error custom_error(std::string text) {
  std::string message = text;
  return Error::of(ReadError{std::move(text), 0, 0}, std::move(message));
}

// Gives the text without the position for errors of this reader, and the whole message for others.
std::string_view read_error_text(const Error& error) {
  if (const ReadError* e = error.payload<ReadError>()) return e->text;
  return error.message();
}

Reader::Reader(std::string_view input, std::size_t depth_limit)
    : input_(input), remaining_depth_(depth_limit) {}

// Wipes the full capacity, not just the size, because bytes of earlier, longer strings may remain
// past the end of the current one.
Reader::~Reader() { secure_zero(scratch_.data(), scratch_.capacity()); }

// Skips whitespace and returns the next character without consuming it, or nothing at the end.
// Afterwards `index_` stands on that character, which the callers rely on when they eat it.
std::optional<char> Reader::peek() {
  while (index_ < input_.size()) {
    char c = input_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++index_;
  }
  return std::nullopt;
}

Error Reader::syntax_error(std::size_t at, std::string_view text) const {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < at && i < input_.size(); ++i) {
    if (input_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  std::string message = std::string(text) + " at line " + std::to_string(line) + " column " + std::to_string(column);
  return Error::of(ReadError{std::string(text), line, column}, std::move(message));
}

// Counts what has been consumed, so after a character was eaten the column is that character's
// own.
Error Reader::error_here(std::string_view text) const { return syntax_error(index_, text); }

// Used while the offending character is still unread; counting one further gives its own column.
// In `[1 2]` the 2 stands at offset 3 and is reported as column 4. At the end of input the
// position is clamped to the length.
Error Reader::error_at_next(std::string_view text) const {
  return syntax_error(index_ + 1 < input_.size() ? index_ + 1 : input_.size(), text);
}

// Gives a position to an error that has none, such as one from `custom_error`. An error that
// already has a line is returned unchanged, so the innermost position wins.
Error Reader::place(Error error) const {
  const ReadError* e = error.payload<ReadError>();
  if (e != nullptr && e->line != 0) return error;
  return error_here(e != nullptr ? std::string_view(e->text) : std::string_view(error.message()));
}

// Matches the rest of `null`, `true` or `false`; the caller has eaten the first letter. Whatever
// follows the word is left to the next step, so `nullx` fails there and not here.
Result<void> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) return std::unexpected(error_here(kEofValue));
    char c = input_[index_];
    eat();
    if (c != expected) return std::unexpected(error_here(kExpectedIdent));
  }
  return {};
}

Result<std::uint16_t> Reader::decode_hex_escape() {
  if (input_.size() - index_ < 4) {
    // Moves to the end first, so that the error points there and not at the start of the cut-off
    // escape.
    index_ = input_.size();
    return std::unexpected(error_here(kEofString));
  }
  int value = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(input_[index_ + k]);
    if (h < 0) ok = false;
    value = value * 16 + (h < 0 ? 0 : h);
  }
  // All four characters are consumed even if one is no hex digit, which puts the error position
  // behind the whole group.
  index_ += 4;
  if (!ok) return std::unexpected(error_here(kInvalidEscape));
  return static_cast<std::uint16_t>(value);
}

// Decodes one escape into `scratch_`; the backslash has been eaten already.
Result<void> Reader::parse_escape(bool) {
  if (at_end()) return std::unexpected(error_here(kEofString));
  char c = input_[index_];
  eat();
  switch (c) {
    case '"': scratch_.push_back('"'); return {};
    case '\\': scratch_.push_back('\\'); return {};
    case '/': scratch_.push_back('/'); return {};
    case 'b': scratch_.push_back('\b'); return {};
    case 'f': scratch_.push_back('\f'); return {};
    case 'n': scratch_.push_back('\n'); return {};
    case 'r': scratch_.push_back('\r'); return {};
    case 't': scratch_.push_back('\t'); return {};
    case 'u': break;
    default: return std::unexpected(error_here(kInvalidEscape));
  }
  auto n = decode_hex_escape();
  if (!n) return std::unexpected(std::move(n.error()));
  // A trailing surrogate may not come first, only after a leading one.
  if (*n >= 0xDC00 && *n <= 0xDFFF) return std::unexpected(error_here(kLoneSurrogate));
  if (*n < 0xD800 || *n > 0xDBFF) {
    push_utf8(scratch_, *n);
    return {};
  }
  // A leading surrogate: the trailing one must follow as another \u escape.
  if (at_end()) return std::unexpected(error_here(kEofString));
  if (input_[index_] != '\\') {
    eat();
    return std::unexpected(error_here(kEndOfHexEscape));
  }
  eat();
  if (at_end()) return std::unexpected(error_here(kEofString));
  if (input_[index_] != 'u') {
    eat();
    return std::unexpected(error_here(kEndOfHexEscape));
  }
  eat();
  auto n2 = decode_hex_escape();
  if (!n2) return std::unexpected(std::move(n2.error()));
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error_here(kLoneSurrogate));
  std::uint32_t cp = ((static_cast<std::uint32_t>(*n - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
  push_utf8(scratch_, cp);
  return {};
}

// Reads up to the closing quote; the opening one must have been eaten. The view returned is valid
// only until the next string is parsed if it lies in `scratch_`, and callers cannot tell which
// case they have.
Result<std::string_view> Reader::parse_string_body(bool validate) {
  scratch_.clear();
  bool copied = false;
  // Start of the raw stretch not yet copied. In `a\tb`, `a` is copied at the backslash, the tab is
  // added by `parse_escape`, and `b` is copied at the closing quote.
  std::size_t start = index_;
  while (true) {
    // The run must stop at every quote, backslash and control character, and nowhere else before
    // the end: any other byte it stopped at would be reported as a control character below.
    index_ += detail::plain_run(input_.data() + index_, input_.size() - index_);
    if (at_end()) return std::unexpected(error_here(kEofString));
    char c = input_[index_];
    if (c == '"') {
      std::string_view out;
      if (copied) {
        scratch_.append(input_.substr(start, index_ - start));
        out = std::string_view(scratch_.data(), scratch_.size());
      } else {
        out = input_.substr(start, index_ - start);
      }
      eat();
      // Checked on the finished string, with the position behind the closing quote.
      if (validate && !is_valid_utf8(out)) return std::unexpected(error_here(kInvalidCodePoint));
      return out;
    }
    if (c == '\\') {
      scratch_.append(input_.substr(start, index_ - start));
      copied = true;
      eat();
      if (auto s = parse_escape(validate); !s) return std::unexpected(std::move(s.error()));
      start = index_;
      continue;
    }
    return std::unexpected(error_at_next(kControlCharacter));
  }
}

Result<void> Reader::skip_string_body() {
  while (true) {
    index_ += detail::plain_run(input_.data() + index_, input_.size() - index_);
    if (at_end()) return std::unexpected(error_here(kEofString));
    char c = input_[index_];
    if (c == '"') {
      eat();
      return {};
    }
    if (c != '\\') return std::unexpected(error_at_next(kControlCharacter));
    eat();
    if (at_end()) return std::unexpected(error_here(kEofString));
    char e = input_[index_];
    eat();
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': {
        auto n = decode_hex_escape();
        if (!n) return std::unexpected(std::move(n.error()));
        break;
      }
      default: return std::unexpected(error_here(kInvalidEscape));
    }
  }
}

// Checks the JSON grammar by hand while noting where each part lies, then converts the text.
// Integers that fit stay exact, larger ones keep their digits, and a fraction or exponent makes a
// float, so `1.0` is not an integer.
Result<Number> Reader::parse_number(bool negative) {
  // The caller has eaten the minus sign; it belongs to the number's text but not to its integer
  // digits.
  std::size_t start = negative ? index_ - 1 : index_;
  std::size_t int_start = index_;
  if (at_end()) return std::unexpected(error_here(kEofValue));
  char first = input_[index_];
  eat();
  if (first == '0') {
    // A leading zero must stand alone, so `01` is an error.
    if (!at_end() && is_digit(input_[index_])) return std::unexpected(error_at_next(kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    while (!at_end() && is_digit(input_[index_])) eat();
  } else {
    return std::unexpected(error_here(kInvalidNumber));
  }
  std::size_t int_end = index_;
  bool is_float = false;
  std::size_t frac_start = index_;
  std::size_t frac_end = index_;
  std::int64_t exponent = 0;
  if (!at_end() && input_[index_] == '.') {
    eat();
    frac_start = index_;
    while (!at_end() && is_digit(input_[index_])) eat();
    frac_end = index_;
    if (frac_end == frac_start) {
      return std::unexpected(error_at_next(at_end() ? kEofValue : kInvalidNumber));
    }
    is_float = true;
  }
  if (!at_end() && (input_[index_] == 'e' || input_[index_] == 'E')) {
    eat();
    bool exp_negative = false;
    if (!at_end() && (input_[index_] == '+' || input_[index_] == '-')) {
      exp_negative = input_[index_] == '-';
      eat();
    }
    if (at_end()) return std::unexpected(error_here(kEofValue));
    char d = input_[index_];
    eat();
    if (!is_digit(d)) return std::unexpected(error_here(kInvalidNumber));
    exponent = d - '0';
    while (!at_end() && is_digit(input_[index_])) {
      // Stops growing past a billion, which keeps the sum below far from overflow however many
      // digits follow. This value serves only to tell too large from too small; the conversion
      // reads the text itself.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (input_[index_] - '0');
      eat();
    }
    if (exp_negative) exponent = -exponent;
    is_float = true;
  }

  Number n;
  if (!is_float) {
    std::string_view digits = input_.substr(int_start, int_end - int_start);
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    (void)ptr;
    if (ec == std::errc()) {
      // `-0` becomes an unsigned zero and loses its sign. So a `Signed` number is always negative,
      // which the range checks in `signed_value` and `unsigned_value` build on.
      if (!negative || value == 0) {
        n.kind = Number::Kind::Unsigned;
        n.u = value;
        return n;
      }
      // A negative number may reach one further than a positive one. For 9223372036854775808 the
      // unsigned subtraction wraps to the bit pattern of the smallest 64-bit integer, without
      // signed overflow.
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        n.kind = Number::Kind::Signed;
        n.i = static_cast<std::int64_t>(0 - value);
        return n;
      }
    }
    n.kind = Number::Kind::BigInteger;
    // Includes the minus sign, since `read_f64` converts this text again.
    n.digits = std::string(input_.substr(start, int_end - start));
    return n;
  }

  std::string_view text = input_.substr(start, index_ - start);
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // Too large, or so small that it is zero: tell them apart by the decimal
    // exponent of the first significant digit.
    std::int64_t magnitude = 0;
    bool found = false;
    for (std::size_t i = int_start; i < int_end; ++i) {
      if (input_[i] != '0') {
        // Place of the first significant digit as a power of ten: `123` gives 2 and, below,
        // `0.001` gives -3. So `1e400` ends at 400 and is an error, while `0.001e-400` ends at
        // -403 and becomes zero.
        magnitude = static_cast<std::int64_t>(int_end - i) - 1;
        found = true;
        break;
      }
    }
    if (!found) {
      for (std::size_t i = frac_start; i < frac_end; ++i) {
        if (input_[i] != '0') {
          magnitude = -static_cast<std::int64_t>(i - frac_start) - 1;
          found = true;
          break;
        }
      }
    }
    magnitude += exponent;
    if (found && magnitude > 0) return std::unexpected(error_here(kNumberOutOfRange));
    // Too small to represent, which is not an error; the zero keeps the sign.
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return std::unexpected(error_here(kInvalidNumber));
  }
  n.kind = Number::Kind::Float;
  n.f = value;
  return n;
}

// Starts on the `e` itself. At least one digit must follow the optional sign.
Result<void> Reader::skip_exponent() {
  eat();
  if (!at_end() && (input_[index_] == '+' || input_[index_] == '-')) eat();
  char d = at_end() ? '\0' : input_[index_];
  if (!at_end()) eat();
  if (!is_digit(d)) return std::unexpected(error_here(kInvalidNumber));
  while (!at_end() && is_digit(input_[index_])) eat();
  return {};
}

// Follows the grammar of `parse_number` without converting, so a number too large for a double can
// still be skipped.
Result<void> Reader::skip_number() {
  // The zero character stands for the end of input; it is no digit and so ends in the error
  // branch.
  char first = at_end() ? '\0' : input_[index_];
  if (!at_end()) eat();
  if (first == '0') {
    if (!at_end() && is_digit(input_[index_])) return std::unexpected(error_at_next(kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    while (!at_end() && is_digit(input_[index_])) eat();
  } else {
    return std::unexpected(error_here(kInvalidNumber));
  }
  if (!at_end() && input_[index_] == '.') {
    eat();
    bool digit = false;
    while (!at_end() && is_digit(input_[index_])) {
      eat();
      digit = true;
    }
    if (!digit) return std::unexpected(error_at_next(kInvalidNumber));
  }
  if (!at_end() && (input_[index_] == 'e' || input_[index_] == 'E')) return skip_exponent();
  return {};
}

// Builds the error for a value of the wrong kind, for instance "invalid type: integer `5`,
// expected a string". A scalar is read in full to describe it, so a syntax error inside it is
// returned instead, and the position lies behind it. For arrays and objects the bracket is not
// even consumed.
Error Reader::invalid_type(std::string_view expected) {
  auto p = peek();
  std::string found;
  switch (p ? *p : '\0') {
    case 'n':
      eat();
      if (auto s = parse_ident("ull"); !s) return std::move(s.error());
      found = "null";
      break;
    case 't':
      eat();
      if (auto s = parse_ident("rue"); !s) return std::move(s.error());
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (auto s = parse_ident("alse"); !s) return std::move(s.error());
      found = "boolean `false`";
      break;
    case '-': {
      eat();
      auto n = parse_number(true);
      if (!n) return std::move(n.error());
      found = describe_number(*n);
      break;
    }
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      auto n = parse_number(false);
      if (!n) return std::move(n.error());
      found = describe_number(*n);
      break;
    }
    case '"': {
      eat();
      auto s = parse_string_body(true);
      if (!s) return std::move(s.error());
      found = "string " + debug_quote(*s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: return error_at_next(kExpectedValue);
  }
  return error_here("invalid type: " + found + ", expected " + std::string(expected));
}

// The view may point into `scratch_`: use or copy it before another string or key is read.
Result<std::string_view> Reader::read_string_view() {
  auto p = peek();
  if (!p) return std::unexpected(error_at_next(kEofValue));
  if (*p != '"') return std::unexpected(invalid_type("a string"));
  eat();
  return parse_string_body(true);
}

Result<std::string> Reader::read_string() {
  auto s = read_string_view();
  if (!s) return std::unexpected(std::move(s.error()));
  return std::string(*s);
}

Result<SecretString> Reader::read_secret_string() {
  auto s = read_string_view();
  if (!s) return std::unexpected(std::move(s.error()));
  // The copy has to come first, because the view may point into the very buffer that is wiped
  // next. `input_` itself is not touched.
  SecretString out(*s);
  secure_zero(scratch_.data(), scratch_.size());
  scratch_.clear();
  return out;
}

Result<bool> Reader::read_bool() {
  auto p = peek();
  if (!p) return std::unexpected(error_at_next(kEofValue));
  if (*p == 't') {
    eat();
    if (auto s = parse_ident("rue"); !s) return std::unexpected(std::move(s.error()));
    return true;
  }
  if (*p == 'f') {
    eat();
    if (auto s = parse_ident("alse"); !s) return std::unexpected(std::move(s.error()));
    return false;
  }
  return std::unexpected(invalid_type("a boolean"));
}

// `expected` is used only to word the error when the next value is not a number.
Result<Number> Reader::read_number(std::string_view expected) {
  auto p = peek();
  if (!p) return std::unexpected(error_at_next(kEofValue));
  if (*p == '-') {
    eat();
    return parse_number(true);
  }
  if (is_digit(*p)) return parse_number(false);
  return std::unexpected(invalid_type(expected));
}

Error Reader::invalid_value_integer(const Number& n, std::string_view width) const {
  return error_here("invalid value: " + describe_number(n) + ", expected " + std::string(width));
}

// Reads an integer and checks it against the bounds of a narrower type, whose name `width` goes
// into the message. `max` must not be negative, as it is compared unsigned.
Result<std::int64_t> Reader::signed_value(std::string_view width, std::int64_t min, std::int64_t max) {
  auto n = read_number(width);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned:
      // An unsigned number can only be too high and a signed one only too low, so one comparison
      // each is enough. With bounds -128 and 127, 200 fails here and -200 fails below.
      if (n->u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n->u);
      break;
    case Number::Kind::Signed:
      if (n->i >= min) return n->i;
      break;
    case Number::Kind::BigInteger: break;
    case Number::Kind::Float:
      // Floats are refused as the wrong type even if their value is whole, as in `1e2`.
      return std::unexpected(error_here("invalid type: " + describe_number(*n) + ", expected " + std::string(width)));
  }
  return std::unexpected(invalid_value_integer(*n, width));
}

Result<std::uint64_t> Reader::unsigned_value(std::string_view width, std::uint64_t max) {
  auto n = read_number(width);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned:
      if (n->u <= max) return n->u;
      break;
    // Signed numbers are always negative here, so none can fit.
    case Number::Kind::Signed:
    case Number::Kind::BigInteger: break;
    case Number::Kind::Float:
      return std::unexpected(error_here("invalid type: " + describe_number(*n) + ", expected " + std::string(width)));
  }
  return std::unexpected(invalid_value_integer(*n, width));
}

// Accepts integers too. Those beyond 2^53 may be rounded to the nearest double.
Result<double> Reader::read_f64() {
  auto n = read_number("f64");
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned: return static_cast<double>(n->u);
    case Number::Kind::Signed: return static_cast<double>(n->i);
    case Number::Kind::Float: return n->f;
    case Number::Kind::BigInteger: {
      double v = 0;
      auto [ptr, ec] = std::from_chars(n->digits.data(), n->digits.data() + n->digits.size(), v);
      (void)ptr;
      // An integer with several hundred digits exceeds the range of a double and is an error, not
      // infinity.
      if (ec != std::errc() || std::isinf(v)) return std::unexpected(error_here(kNumberOutOfRange));
      return v;
    }
  }
  return 0.0;
}

Result<void> Reader::read_unit() {
  auto p = peek();
  if (!p) return std::unexpected(error_at_next(kEofValue));
  if (*p != 'n') return std::unexpected(invalid_type("unit"));
  eat();
  return parse_ident("ull");
}

// Tests for null without committing: if another value comes next, it returns false and leaves that
// value unread. The end of input also gives false, so the read that follows reports it.
Result<bool> Reader::read_null() {
  auto p = peek();
  if (p != 'n') return false;
  eat();
  if (auto s = parse_ident("ull"); !s) return std::unexpected(std::move(s.error()));
  return true;
}

// Each round of the outer loop reads one scalar or opening bracket, closes the containers that end
// there, and moves to the start of the next value. For `[1,{"a":2}]` the stack is `[` while 1 and
// the inner object are read, then `[{` for 2; both closing brackets are then taken in one round.
Result<void> Reader::skip_value() {
  // An explicit stack of the enclosing brackets: a skipped value may nest as
  // deeply as it likes without using the call stack or the nesting limit.
  std::string stack;
  while (true) {
    auto p = peek();
    if (!p) return std::unexpected(error_at_next(kEofValue));
    char frame = '\0';
    switch (*p) {
      case 'n':
        eat();
        if (auto s = parse_ident("ull"); !s) return s;
        break;
      case 't':
        eat();
        if (auto s = parse_ident("rue"); !s) return s;
        break;
      case 'f':
        eat();
        if (auto s = parse_ident("alse"); !s) return s;
        break;
      case '-':
        eat();
        if (auto s = skip_number(); !s) return s;
        break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (auto s = skip_number(); !s) return s;
        break;
      case '"':
        eat();
        if (auto s = skip_string_body(); !s) return s;
        break;
      case '[':
      case '{':
        eat();
        frame = *p;
        break;
      default: return std::unexpected(error_at_next(kExpectedValue));
    }

    bool accept_comma;
    // After an opening bracket the container may end at once or start with a value, but not with a
    // comma. After a complete value, the enclosing container is taken off the stack and a comma is
    // allowed.
    if (frame != '\0') {
      accept_comma = false;
    } else if (!stack.empty()) {
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    } else {
      // The value was a scalar outside any container, so it is the whole of what was to be
      // skipped.
      return {};
    }

    while (true) {
      auto q = peek();
      if (q == ',' && accept_comma) {
        eat();
        break;
      }
      if ((q == ']' && frame == '[') || (q == '}' && frame == '{')) {
        eat();
        // The bracket that opened the skipped value is closed now. Otherwise the closed container
        // counts as a finished value of the one around it, which may end here as well.
        if (stack.empty()) return {};
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (!q) return std::unexpected(error_at_next(frame == '[' ? kEofList : kEofObject));
      if (accept_comma) {
        return std::unexpected(error_at_next(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
      }
      // The first item of a fresh container, left unread. A stray comma, as in `[,`, fails in the
      // next round as a missing value.
      break;
    }

    // Each value in an object needs its key and colon first. After a comma a closing brace is no
    // key, so `{"a":1,}` is refused here.
    if (frame == '{') {
      auto q = peek();
      if (!q) return std::unexpected(error_at_next(kEofObject));
      if (*q != '"') return std::unexpected(error_at_next(kKeyMustBeString));
      eat();
      if (auto s = skip_string_body(); !s) return s;
      q = peek();
      if (!q) return std::unexpected(error_at_next(kEofObject));
      if (*q != ':') return std::unexpected(error_at_next(kExpectedColon));
      eat();
    }
    // Back on the stack while its next value is read, so that the round after it finds the
    // container again.
    stack.push_back(frame);
  }
}

// To be called after the top-level value; only whitespace may remain.
Result<void> Reader::finish() {
  if (peek()) return std::unexpected(error_at_next(kTrailingCharacters));
  return {};
}

Result<void> Reader::open_container() {
  // Reaching zero is already the error: with a limit of 128, 127 nested containers open and the
  // next one fails. The bracket is still unread, so the position names it.
  if (--remaining_depth_ == 0) return std::unexpected(error_at_next(kRecursionLimit));
  eat();
  return {};
}

// Eats the `]` that `next_element` only looked at. It also catches a caller that stopped early: a
// further element is reported as trailing characters, and a comma right before the bracket as a
// trailing comma.
Result<void> Reader::close_array() {
  auto p = peek();
  if (!p) return std::unexpected(error_at_next(kEofList));
  if (*p == ']') {
    eat();
    return {};
  }
  if (*p == ',') {
    eat();
    auto q = peek();
    return std::unexpected(error_at_next(q == ']' ? kTrailingComma : kTrailingCharacters));
  }
  return std::unexpected(error_at_next(kTrailingCharacters));
}

// Eats the `}` that `next_key` left in place. Here a comma counts as a trailing comma without a
// look at what follows it.
Result<void> Reader::close_object() {
  auto p = peek();
  if (!p) return std::unexpected(error_at_next(kEofObject));
  if (*p == '}') {
    eat();
    return {};
  }
  return std::unexpected(error_at_next(*p == ',' ? kTrailingComma : kTrailingCharacters));
}

// Moves to the next element and returns true, or returns false at `]`, which stays unread for
// `close_array`. `first` belongs to the caller, must start as true for each array and is cleared
// here once an element is found.
Result<bool> Reader::next_element(bool& first) {
  auto p = peek();
  if (p == ']') return false;
  if (p == ',' && !first) {
    eat();
    p = peek();
  } else if (p) {
    if (!first) return std::unexpected(error_at_next(kExpectedListCommaOrEnd));
    first = false;
  } else {
    return std::unexpected(error_at_next(kEofList));
  }
  // Only possible after a comma, since a bracket without one has returned above.
  if (p == ']') return std::unexpected(error_at_next(kTrailingComma));
  if (!p) return std::unexpected(error_at_next(kEofValue));
  return true;
}

// Works like `next_element` but also reads the key; `read_colon` must follow before the value. No
// value means the end of the object, which differs from an empty key. The key may lie in
// `scratch_`, so compare or copy it before reading a string value.
Result<std::optional<std::string_view>> Reader::next_key(bool& first) {
  auto p = peek();
  if (p == '}') return std::optional<std::string_view>();
  if (p == ',' && !first) {
    eat();
    p = peek();
  } else if (p) {
    if (!first) return std::unexpected(error_at_next(kExpectedObjectCommaOrEnd));
    first = false;
  } else {
    return std::unexpected(error_at_next(kEofObject));
  }
  if (!p) return std::unexpected(error_at_next(kEofValue));
  if (*p == '}') return std::unexpected(error_at_next(kTrailingComma));
  if (*p != '"') return std::unexpected(error_at_next(kKeyMustBeString));
  eat();
  auto key = parse_string_body(true);
  if (!key) return std::unexpected(std::move(key.error()));
  return std::optional<std::string_view>(*key);
}

Result<void> Reader::read_colon() {
  auto p = peek();
  if (!p) return std::unexpected(error_at_next(kEofObject));
  if (*p != ':') return std::unexpected(error_at_next(kExpectedColon));
  eat();
  return {};
}

// Lists the accepted names in a form that fits their number: "expected `a`", "expected `a` or
// `b`", or "expected one of `a`, `b`, `c`".
std::string unknown_variant_text(std::string_view name, std::span<const Variant> variants) {
  std::string out = "unknown variant `";
  out.append(name).append("`, ");
  if (variants.empty()) return out.append("there are no variants");
  out += "expected ";
  const auto quoted = [&out](std::string_view variant) { out.append("`").append(variant).append("`"); };
  if (variants.size() == 1) {
    quoted(variants[0].name);
    return out;
  }
  if (variants.size() == 2) {
    quoted(variants[0].name);
    out += " or ";
    quoted(variants[1].name);
    return out;
  }
  out += "one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) out += ", ";
    quoted(variants[i].name);
  }
  return out;
}

namespace detail {

// Returns the position in `variants`, so their order matters to the caller. Names are compared
// exactly, including case, and the first match wins.
Result<std::size_t> read_variant_name(Reader& r, std::span<const Variant> variants) {
  auto name = r.read_string_view();
  if (!name) return std::unexpected(std::move(name.error()));
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i].name == *name) return i;
  }
  return std::unexpected(r.error_here(unknown_variant_text(*name, variants)));
}

// Expects the object to end after its one variant; anything else, even a comma, is reported as a
// missing value, with the position before that character.
Result<void> close_variant_object(Reader& r) {
  auto p = r.peek();
  if (!p) return std::unexpected(r.error_here(kEofObject));
  if (*p != '}') return std::unexpected(r.error_here(kExpectedValue));
  // The closing brace: read it through the container protocol's own step.
  return r.close_object();
}

std::string missing_field_text(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field_text(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

// For one field the text ends in "with 1 element", for two in "with 2 elements".
std::string invalid_length_text(std::size_t n, std::string_view name, std::size_t fields) {
  return "invalid length " + std::to_string(n) + ", expected struct " + std::string(name) + " with " +
         std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

std::string struct_expectation(std::string_view name) { return "struct " + std::string(name); }

}  // namespace detail

}  // namespace base::json
