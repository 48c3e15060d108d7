// The project's one JSON reader and writer.
//
// Reading is strict and pull-based: a `Reader` walks the input once, front to
// back, and each value is converted straight into its C++ field by a `Codec`.
// There is no intermediate document (see json_value.h for the one place that
// wants a generic value). Every failure is an `Error` tagged `ReadError`, whose
// message is the reading error's text followed by " at line L column C": the
// line counts line feeds before the place, plus one; the column counts the bytes
// since the last line feed, so it is the 1-based column of the last byte read
// (0 at the start of a line).
//
// Rules for all records (`record<T>(...)` below):
//   - a record is read from an object, or from an array holding its field values
//     in declaration order (the array form);
//   - keys are compared byte for byte after their escapes are decoded;
//   - a listed key given twice fails with "duplicate field `K`" as soon as the
//     second key is read, before its value;
//   - an unlisted key's value must be well-formed JSON and is dropped; it does
//     not count towards the nesting limit, and it is skipped without recursion;
//   - at the closing brace the first absent required field in declaration order
//     fails with "missing field `K`"; an absent optional field is none, and an
//     absent defaulted field takes its default;
//   - in the array form every field needs an element (`null` for none), except
//     defaulted fields at the point where the array ends.
//
// Writing is done by `Writer`, in the compact form (no whitespace) or the pretty
// form (two spaces per level, ": " after keys, empty containers as `[]`/`{}`).
// Strings are escaped minimally: `"` and `\`, the five short escapes \b \t \n
// \f \r, other bytes below 0x20 as \u00xx in lower-case hex; everything else,
// `/` and all non-ASCII bytes included, is written unchanged.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/secret.h"

namespace base::json {

// ---------------------------------------------------------------------------
// Errors

// Payload of every reading error.
struct ReadError {
  std::string text;        // the message without the position
  std::size_t line = 0;    // 0 while the error is not placed yet
  std::size_t column = 0;
};

// An error about a value that was read whole, placed by the record or list
// that holds the value (the way the reader places "missing field" errors).
// Custom readers use it, or return any other Error: an error without a
// `ReadError` payload is placed the same way, with its message as the text.
Error custom_error(std::string text);

// The reading error's text without its position, or the message of an error
// that is not a reading error.
std::string_view read_error_text(const Error& error);

// A text in double quotes with the escapes of diagnostics: \" \\ \n \r \t \0,
// and \u{hex} for other control characters. Used for strings in messages.
std::string debug_quote(std::string_view text);

// ---------------------------------------------------------------------------
// Numbers

// A JSON number as read: an integer that fits u64 or i64, an integer too long
// for both (kept as its text), or a number with a fraction or an exponent.
struct Number {
  enum class Kind { Unsigned, Signed, Float, BigInteger };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Signed (always negative)
  double f = 0;         // Float
  std::string digits;   // BigInteger: the number as written, sign included
};

// The shortest text that reads back as `value`, in the reader's notation:
// "1.5", "1.0", "1e20", "-1.2345e-7", "0.001". Used in messages and by the
// writer for floating-point numbers.
std::string format_double(double value);

// Width names used in messages: "u8", "u16", "u32", "u64", "i8" ... "i64".
template <std::integral I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

// ---------------------------------------------------------------------------
// Reader

class Reader {
 public:
  // Nesting limit: at most `depth_limit - 1` arrays and objects may be open at
  // once; opening one more fails with "recursion limit exceeded".
  static constexpr std::size_t kDefaultDepthLimit = 128;

  explicit Reader(std::string_view input, std::size_t depth_limit = kDefaultDepthLimit);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // Skips whitespace (space, tab, line feed, carriage return) and returns the
  // next byte without consuming it; nullopt at the end of the input.
  std::optional<char> peek();

  // Scalars. Each skips leading whitespace and fails with the invalid-type
  // error naming its expectation ("a string", "a boolean", "u8", ...).
  [[nodiscard]] Result<std::string> read_string();
  [[nodiscard]] Result<SecretString> read_secret_string();
  // A view of the decoded string, valid until the next read.
  [[nodiscard]] Result<std::string_view> read_string_view();
  [[nodiscard]] Result<bool> read_bool();
  // A number of any kind; other values fail with "invalid type: <found>, expected <expected>".
  [[nodiscard]] Result<Number> read_number(std::string_view expected);
  [[nodiscard]] Result<double> read_f64();
  template <std::integral I>
  requires(!std::same_as<I, bool>) [[nodiscard]] Result<I> read_integer();
  // `null`, as what a variant that holds nothing carries ("expected unit").
  [[nodiscard]] Result<void> read_unit();
  // Consumes `null` if it comes next and says whether it did.
  [[nodiscard]] Result<bool> read_null();

  // Parses one well-formed value of any shape and drops it, without counting
  // nesting and without recursion.
  [[nodiscard]] Result<void> skip_value();

  // Arrays and objects. `element(reader)` must read exactly one value;
  // `member(key, reader)` is called with the reader before the member's value
  // (the colon already read) and must read exactly that value. `expected` names
  // the expectation for the invalid-type error ("a sequence", "a map").
  template <class F>
  [[nodiscard]] Result<void> read_array(std::string_view expected, F&& element);
  template <class F>
  [[nodiscard]] Result<void> read_object(std::string_view expected, F&& member);

  // After the top-level value: only whitespace may follow ("trailing characters").
  [[nodiscard]] Result<void> finish();

  // Errors at the current place. `error_here` points at the last byte read,
  // `error_at_next` at the next one.
  Error error_here(std::string_view text) const;
  Error error_at_next(std::string_view text) const;
  // The invalid-type error for the value that comes next: reads that value if
  // it is a scalar (so the place is after it) and describes it as "null",
  // "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
  // "sequence" or "map"; a byte that starts no value gives "expected value".
  Error invalid_type(std::string_view expected);
  // Places an error that is not placed yet at the current position.
  Error place(Error error) const;

  // --- The container protocol, for readers that need more than the above ---
  // `open_container` expects the next byte to be `[` or `{` (peeked already),
  // counts one nesting level and consumes it; `close_container` gives the level
  // back and reads the matching closing bracket, failing on "trailing comma",
  // "trailing characters" and the EOF texts.
  [[nodiscard]] Result<void> open_container();
  void leave_level() { ++remaining_depth_; }
  [[nodiscard]] Result<void> close_array();
  [[nodiscard]] Result<void> close_object();
  // Element by element: true when another element follows (the reader is then
  // at it), false at `]` (not consumed). `first` is updated.
  [[nodiscard]] Result<bool> next_element(bool& first);
  // Key by key: the decoded key, or nullopt at `}` (not consumed). The view is
  // valid until the next read. Call `read_colon` before the value.
  [[nodiscard]] Result<std::optional<std::string_view>> next_key(bool& first);
  [[nodiscard]] Result<void> read_colon();

  std::string_view input() const { return input_; }
  std::size_t offset() const { return index_; }

 private:
  bool at_end() const { return index_ >= input_.size(); }
  void eat() { ++index_; }
  Error syntax_error(std::size_t at, std::string_view text) const;
  [[nodiscard]] Result<void> parse_ident(std::string_view rest);
  [[nodiscard]] Result<std::string_view> parse_string_body(bool validate);
  [[nodiscard]] Result<void> skip_string_body();
  [[nodiscard]] Result<void> parse_escape(bool validate);
  [[nodiscard]] Result<std::uint16_t> decode_hex_escape();
  [[nodiscard]] Result<Number> parse_number(bool negative);
  [[nodiscard]] Result<void> skip_number();
  [[nodiscard]] Result<void> skip_exponent();
  Error invalid_value_integer(const Number& n, std::string_view width) const;
  [[nodiscard]] Result<std::int64_t> signed_value(std::string_view width, std::int64_t min, std::int64_t max);
  [[nodiscard]] Result<std::uint64_t> unsigned_value(std::string_view width, std::uint64_t max);

  std::string_view input_;
  std::size_t index_ = 0;
  std::size_t remaining_depth_;
  ZeroingString scratch_;
};

template <std::integral I>
  requires(!std::same_as<I, bool>)
Result<I> Reader::read_integer() {
  constexpr std::string_view name = integer_name<I>();
  if constexpr (std::is_signed_v<I>) {
    auto v = signed_value(name, std::numeric_limits<I>::min(), std::numeric_limits<I>::max());
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<I>(*v);
  } else {
    auto v = unsigned_value(name, std::numeric_limits<I>::max());
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<I>(*v);
  }
}

namespace detail {
inline constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";

// Reads the container that starts at the next byte with `body`, then its
// closing bracket. An error of the body that is not placed yet is placed after
// the closing bracket has been looked for (as the record rules expect).
template <class Body>
[[nodiscard]] Result<void> read_container(Reader& r, bool is_array, Body&& body) {
  if (auto s = r.open_container(); !s) return s;
  Result<void> inner = body();
  r.leave_level();
  Result<void> end = is_array ? r.close_array() : r.close_object();
  if (!inner) return std::unexpected(r.place(std::move(inner.error())));
  return end;
}
}  // namespace detail

template <class F>
Result<void> Reader::read_array(std::string_view expected, F&& element) {
  auto p = peek();
  if (!p) return std::unexpected(error_at_next(detail::kEofWhileParsingValue));
  if (*p != '[') return std::unexpected(invalid_type(expected));
  return detail::read_container(*this, true, [&]() -> Result<void> {
    bool first = true;
    while (true) {
      auto more = next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      if (auto s = element(*this); !s) return std::unexpected(std::move(s.error()));
    }
  });
}

template <class F>
Result<void> Reader::read_object(std::string_view expected, F&& member) {
  auto p = peek();
  if (!p) return std::unexpected(error_at_next(detail::kEofWhileParsingValue));
  if (*p != '{') return std::unexpected(invalid_type(expected));
  return detail::read_container(*this, false, [&]() -> Result<void> {
    bool first = true;
    while (true) {
      auto key = next_key(first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) return {};
      std::string owned(**key);
      if (auto s = read_colon(); !s) return s;
      if (auto s = member(std::string_view(owned), *this); !s) return std::unexpected(std::move(s.error()));
    }
  });
}

// ---------------------------------------------------------------------------
// Writer

enum class Style { Compact, Pretty };

class Writer {
 public:
  explicit Writer(Style style = Style::Compact) : style_(style) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  void begin_object();
  void end_object();
  void key(std::string_view key);
  void begin_array();
  void end_array();

  void string(std::string_view text);
  void boolean(bool value);
  void null();
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  void integer(I value) {
    if constexpr (std::is_signed_v<I>) {
      signed_integer(value);
    } else {
      unsigned_integer(value);
    }
  }
  // Finite numbers in the shortest form that reads back; others as `null`.
  void number(double value);
  // Writes `json` as a value, unchanged (it must be one well-formed value).
  void raw(std::string_view json);
  // An array of the byte values of `bytes`, the same text as an integer per
  // byte between begin_array and end_array.
  void byte_values(std::span<const std::uint8_t> bytes);

  // The text written so far, left in the writer.
  std::string_view view() const { return {out_.data(), out_.size()}; }
  // Wipes the text written so far and starts again, keeping the buffer.
  void clear();
  // The text written so far; the writer is left empty.
  std::string take();
  // The same for text that holds secrets: it never leaves zeroing memory.
  SecretString take_secret();

 private:
  void before_value();
  void signed_integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void open(char bracket);
  void close(char bracket);
  void newline_indent();

  struct Frame {
    bool is_object;
    bool empty = true;
  };
  Style style_;
  ZeroingString out_;
  std::vector<Frame> stack_;
  bool after_key_ = false;
};

// Writes `text` as a JSON string (quotes and escapes) to `out`.
void append_escaped(ZeroingString& out, std::string_view text);
std::string escape_string(std::string_view text);

// ---------------------------------------------------------------------------
// Codecs: how one C++ type is read and written.
//
// `Codec<T>` has `static Result<T> read(Reader&)` and
// `static void write(Writer&, const T&)`. The library gives codecs for strings,
// secret strings, booleans, integers, doubles, optionals, vectors and records;
// specialise `Codec` for others (enumerations, custom forms), or give a codec
// class to a single field.

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  [[nodiscard]] static Result<std::string> read(Reader& r) { return r.read_string(); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<SecretString> {
  [[nodiscard]] static Result<SecretString> read(Reader& r) { return r.read_secret_string(); }
  static void write(Writer& w, const SecretString& v) { w.string(v.view()); }
};

template <>
struct Codec<bool> {
  [[nodiscard]] static Result<bool> read(Reader& r) { return r.read_bool(); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
struct Codec<I> {
    [[nodiscard]] static Result<I> read(Reader& r) { return r.read_integer<I>(); }
    static void write(Writer& w, I v) { w.integer(v); }
};

template <>
struct Codec<double> {
  [[nodiscard]] static Result<double> read(Reader& r) { return r.read_f64(); }
  static void write(Writer& w, double v) { w.number(v); }
};

// `null` is none; anything else is read as a T. None is written as `null`.
template <class T>
struct Codec<std::optional<T>> {
  [[nodiscard]] static Result<std::optional<T>> read(Reader& r) {
    auto is_null = r.read_null();
    if (!is_null) return std::unexpected(std::move(is_null.error()));
    if (*is_null) return std::optional<T>();
    auto v = Codec<T>::read(r);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

// A JSON array, each element a T, order kept ("expected a sequence").
template <class T>
struct Codec<std::vector<T>> {
  [[nodiscard]] static Result<std::vector<T>> read(Reader& r) {
    std::vector<T> out;
    auto s = r.read_array("a sequence", [&](Reader& rr) -> Result<void> {
      auto v = Codec<T>::read(rr);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
      return {};
    });
    if (!s) return std::unexpected(std::move(s.error()));
    return out;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// ---------------------------------------------------------------------------
// Values named by their variant: either the bare name ("Localhost") for a
// variant that holds nothing, or an object with one key, the name, whose value
// is what the variant holds (`null` for one that holds nothing).

struct Variant {
  std::string_view name;
  bool holds_value = false;
};

// "unknown variant `X`, expected `A` or `B`" and the like.
std::string unknown_variant_text(std::string_view name, std::span<const Variant> variants);

namespace detail {
[[nodiscard]] Result<std::size_t> read_variant_name(Reader& r, std::span<const Variant> variants);
[[nodiscard]] Result<void> close_variant_object(Reader& r);
}  // namespace detail

// Reads a value named by its variant. `make(index, reader)` builds the value of
// variant `index`: for a variant that holds a value it gets the reader
// positioned at that value and must read it; for one that holds nothing it
// gets nullptr.
template <class T, class F>
[[nodiscard]] Result<T> read_variant(Reader& r, std::span<const Variant> variants, F&& make) {
  auto p = r.peek();
  if (!p) return std::unexpected(r.error_at_next(detail::kEofWhileParsingValue));
  if (*p == '"') {
    auto index = detail::read_variant_name(r, variants);
    if (!index) return std::unexpected(std::move(index.error()));
    if (variants[*index].holds_value) {
      return std::unexpected(custom_error("invalid type: unit variant, expected newtype variant"));
    }
    return make(*index, static_cast<Reader*>(nullptr));
  }
  if (*p != '{') return std::unexpected(r.error_at_next("expected value"));
  if (auto s = r.open_container(); !s) return std::unexpected(std::move(s.error()));
  auto q = r.peek();
  if (!q) return std::unexpected(r.error_at_next(detail::kEofWhileParsingValue));
  if (*q == '}') return std::unexpected(r.error_at_next("expected value"));
  if (*q != '"') return std::unexpected(r.error_at_next("key must be a string"));
  auto index = detail::read_variant_name(r, variants);
  if (!index) return std::unexpected(std::move(index.error()));
  if (auto s = r.read_colon(); !s) return std::unexpected(std::move(s.error()));
  Result<T> value = [&]() -> Result<T> {
    if (variants[*index].holds_value) return make(*index, &r);
    if (auto s = r.read_unit(); !s) return std::unexpected(std::move(s.error()));
    return make(*index, static_cast<Reader*>(nullptr));
  }();
  if (!value) return value;
  r.leave_level();
  if (auto s = detail::close_variant_object(r); !s) return std::unexpected(std::move(s.error()));
  return value;
}

// Writes a variant that holds nothing as its bare name.
inline void write_unit_variant(Writer& w, std::string_view name) { w.string(name); }
// Writes a variant that holds a value as {"Name": value}; `value(w)` writes the value.
template <class F>
void write_variant(Writer& w, std::string_view name, F&& value) {
  w.begin_object();
  w.key(name);
  value(w);
  w.end_object();
}

// An enumeration that travels as the bare names of its values (each variant
// holds nothing). `Names` gives, in declared order, the name of each value;
// `Values` the C++ values in the same order.
template <class E, std::size_t N>
struct NamedEnum {
  std::array<Variant, N> variants;
  std::array<E, N> values;

  [[nodiscard]] Result<E> read(Reader& r) const {
    return read_variant<E>(r, variants, [&](std::size_t i, Reader*) -> Result<E> { return values[i]; });
  }
  void write(Writer& w, E v) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (values[i] == v) {
        w.string(variants[i].name);
        return;
      }
    }
    w.null();
  }
};

// ---------------------------------------------------------------------------
// Records

enum class Presence {
  Required,  // absent: "missing field"
  Optional,  // absent or null: none (the member is a std::optional)
  Default,   // absent: the default value (null only if the member's codec takes it)
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// One field of a record: its key, its member, how it is read and written.
template <class C, class M, class FieldCodec>
struct Field {
  using Class = C;
  using Member = M;
  using CodecType = FieldCodec;

  std::string_view key;
  M C::*member;
  Presence presence;
  std::optional<M> default_value;  // for Presence::Default; none: M{}
  bool skip_if_none = false;

  // When writing: leave the key out when the optional member is none.
  Field skip_none() && {
    skip_if_none = true;
    return std::move(*this);
  }
};

// Default codec choice for a member type.
template <class M>
struct DefaultCodec {
  using type = Codec<M>;
};

// A field whose presence follows its member type: a std::optional member is
// optional, any other member required. `FieldCodec` overrides the member type's codec.
template <class FieldCodec = void, class C, class M>
auto field(std::string_view key, M C::*member) {
  using K = std::conditional_t<std::is_void_v<FieldCodec>, Codec<M>, FieldCodec>;
  return Field<C, M, K>{key, member, is_optional<M>::value ? Presence::Optional : Presence::Required, std::nullopt};
}

// A field that takes `M{}` when absent.
template <class FieldCodec = void, class C, class M>
auto defaulted(std::string_view key, M C::*member) {
  using K = std::conditional_t<std::is_void_v<FieldCodec>, Codec<M>, FieldCodec>;
  return Field<C, M, K>{key, member, Presence::Default, std::nullopt};
}

// A field that takes `value` when absent.
template <class FieldCodec = void, class C, class M, class V>
auto defaulted(std::string_view key, M C::*member, V&& value) {
  using K = std::conditional_t<std::is_void_v<FieldCodec>, Codec<M>, FieldCodec>;
  return Field<C, M, K>{key, member, Presence::Default, M(std::forward<V>(value))};
}

// A record: its name (used in messages as "struct <Name>") and its fields in
// declaration order.
template <class T, class... Fs>
struct Record {
  std::string_view name;
  std::tuple<Fs...> fields;
  static constexpr std::size_t size = sizeof...(Fs);
};

template <class T, class... Fs>
Record<T, Fs...> record(std::string_view name, Fs... fields) {
  return Record<T, Fs...>{name, std::tuple<Fs...>(std::move(fields)...)};
}

// A type is a record when it declares `static auto json_record()` returning
// `record<T>(...)`:
//
//   struct Folder {
//     std::string id;
//     std::optional<std::string> parent_id;
//     std::uint8_t key_rotation = 0;
//     static auto json_record() {
//       using namespace base::json;
//       return record<Folder>("Folder", field("FolderID", &Folder::id),
//                             field("ParentFolderID", &Folder::parent_id),
//                             field("KeyRotation", &Folder::key_rotation));
//     }
//   };
template <class T>
concept JsonRecord = requires { T::json_record(); };

namespace detail {

std::string missing_field_text(std::string_view key);
std::string duplicate_field_text(std::string_view key);
std::string invalid_length_text(std::size_t n, std::string_view name, std::size_t fields);
std::string struct_expectation(std::string_view name);

template <class T>
const auto& record_of() {
  static const auto rec = T::json_record();
  return rec;
}

template <class Tuple, class F, std::size_t... Is>
void for_each_indexed(const Tuple& t, F&& f, std::index_sequence<Is...>) {
  (f(std::integral_constant<std::size_t, Is>{}, std::get<Is>(t)), ...);
}

template <class Tuple, class F>
void for_each_indexed(const Tuple& t, F&& f) {
  for_each_indexed(t, std::forward<F>(f), std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Calls f(field) for the field at runtime index `i`.
template <class Tuple, class F, std::size_t... Is>
void visit_at(const Tuple& t, std::size_t i, F&& f, std::index_sequence<Is...>) {
  ((i == Is ? (f(std::get<Is>(t)), 0) : 0), ...);
}

template <class Fd, class T>
[[nodiscard]] Result<void> read_field(const Fd& fd, Reader& r, T& out) {
  auto v = Fd::CodecType::read(r);
  if (!v) return std::unexpected(std::move(v.error()));
  out.*(fd.member) = std::move(*v);
  return {};
}

template <class Fd, class T>
void apply_default(const Fd& fd, T& out) {
  using M = typename Fd::Member;
  if constexpr (std::is_copy_assignable_v<M>) {
    if (fd.default_value) {
      out.*(fd.member) = *fd.default_value;
      return;
    }
  }
  out.*(fd.member) = M{};
}

template <class T, class Rec>
[[nodiscard]] Result<void> read_record_object(Reader& r, const Rec& rec, T& out) {
  constexpr std::size_t n = Rec::size;
  std::array<std::string_view, n> keys{};
  for_each_indexed(rec.fields, [&](auto i, const auto& fd) { keys[i] = fd.key; });
  std::array<bool, n> seen{};
  bool first = true;
  while (true) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    std::size_t index = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (keys[i] == **key) {
        index = i;
        break;
      }
    }
    if (index == n) {
      if (auto s = r.read_colon(); !s) return s;
      if (auto s = r.skip_value(); !s) return s;
      continue;
    }
    if (seen[index]) return std::unexpected(custom_error(duplicate_field_text(keys[index])));
    if (auto s = r.read_colon(); !s) return s;
    Result<void> st;
    visit_at(rec.fields, index, [&](const auto& fd) { st = read_field(fd, r, out); },
             std::make_index_sequence<n>{});
    if (!st) return st;
    seen[index] = true;
  }
  Result<void> st;
  for_each_indexed(rec.fields, [&](auto i, const auto& fd) {
    if (!st || seen[i]) return;
    switch (fd.presence) {
      case Presence::Required: st = std::unexpected(custom_error(missing_field_text(fd.key))); break;
      case Presence::Optional: out.*(fd.member) = typename std::decay_t<decltype(fd)>::Member{}; break;
      case Presence::Default: apply_default(fd, out); break;
    }
  });
  return st;
}

template <class T, class Rec>
[[nodiscard]] Result<void> read_record_array(Reader& r, const Rec& rec, T& out) {
  bool first = true;
  bool ended = false;
  std::size_t present = 0;
  Result<void> st;
  for_each_indexed(rec.fields, [&](auto, const auto& fd) {
    if (!st) return;
    if (!ended) {
      auto more = r.next_element(first);
      if (!more) {
        st = std::unexpected(std::move(more.error()));
        return;
      }
      ended = !*more;
    }
    if (ended) {
      if (fd.presence == Presence::Default) {
        apply_default(fd, out);
      } else {
        st = std::unexpected(custom_error(invalid_length_text(present, rec.name, Rec::size)));
      }
      return;
    }
    st = read_field(fd, r, out);
    ++present;
  });
  return st;
}

}  // namespace detail

// Reads record T in its object or array form.
template <JsonRecord T>
[[nodiscard]] Result<T> read_record(Reader& r) {
  const auto& rec = detail::record_of<T>();
  auto p = r.peek();
  if (!p) return std::unexpected(r.error_at_next(detail::kEofWhileParsingValue));
  T out{};
  Result<void> st;
  if (*p == '{') {
    st = detail::read_container(r, false, [&] { return detail::read_record_object(r, rec, out); });
  } else if (*p == '[') {
    st = detail::read_container(r, true, [&] { return detail::read_record_array(r, rec, out); });
  } else {
    return std::unexpected(r.invalid_type(detail::struct_expectation(rec.name)));
  }
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

// Writes record T as an object, keys in declaration order.
template <JsonRecord T>
void write_record(Writer& w, const T& value) {
  const auto& rec = detail::record_of<T>();
  w.begin_object();
  detail::for_each_indexed(rec.fields, [&](auto, const auto& fd) {
    using M = typename std::decay_t<decltype(fd)>::Member;
    if constexpr (is_optional<M>::value) {
      if (fd.skip_if_none && !(value.*(fd.member))) return;
    }
    w.key(fd.key);
    std::decay_t<decltype(fd)>::CodecType::write(w, value.*(fd.member));
  });
  w.end_object();
}

template <JsonRecord T>
struct Codec<T> {
  [[nodiscard]] static Result<T> read(Reader& r) { return read_record<T>(r); }
  static void write(Writer& w, const T& v) { write_record(w, v); }
};

// ---------------------------------------------------------------------------
// Whole documents

// Reads `text` as one value of T followed only by whitespace.
template <class T, class C = Codec<T>>
[[nodiscard]] Result<T> from_json(std::string_view text, std::size_t depth_limit = Reader::kDefaultDepthLimit) {
  Reader r(text, depth_limit);
  auto v = C::read(r);
  if (!v) return std::unexpected(r.place(std::move(v.error())));
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  return v;
}

template <class T, class C = Codec<T>>
[[nodiscard]] Result<T> from_json(std::span<const std::uint8_t> bytes,
                                  std::size_t depth_limit = Reader::kDefaultDepthLimit) {
  return from_json<T, C>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                         depth_limit);
}

// Reads a whole document with a reader function `read(Reader&) -> Result<T>`.
template <class F>
auto parse_with(std::string_view text, F&& read) -> decltype(read(std::declval<Reader&>())) {
  Reader r(text);
  auto v = read(r);
  if (!v) return std::unexpected(r.place(std::move(v.error())));
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  return v;
}

template <class T, class C = Codec<T>>
std::string to_json(const T& value, Style style = Style::Compact) {
  Writer w(style);
  C::write(w, value);
  return w.take();
}

// For documents that hold secrets (tokens, keys, lock codes).
template <class T, class C = Codec<T>>
SecretString to_json_secret(const T& value, Style style = Style::Compact) {
  Writer w(style);
  C::write(w, value);
  return w.take_secret();
}

}  // namespace base::json
