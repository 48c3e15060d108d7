// A generic JSON value, for the few callers that need a document of unknown
// shape (templates, pass-through data). Records should be read with the typed
// readers of json.h instead.
//
// Objects keep their members in the order read; a key read twice keeps its
// first place and takes the later value. Every array and object read counts
// towards the reader's nesting limit. String values live in zeroing memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"

namespace base::json {

class Value {
 public:
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i);
  Value(std::uint64_t u) : v_(u) {}
  Value(double f) : v_(f) {}
  Value(std::string_view s) : v_(ZeroingString(s)) {}
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Unsigned || kind() == Kind::Signed || kind() == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Typed access; nullptr (or nullopt) when the value is of another kind.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  std::optional<std::string_view> as_string() const;
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }
  // An integer that fits i64 / u64 (floats are not converted).
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  // Any number, as a double.
  std::optional<double> as_f64() const;

  // The member with `key` of an object; nullptr when absent or not an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets `key` of an object (keeping its place when it exists).
  void set(std::string_view key, Value value);
  // Appends to an array.
  void push_back(Value value);

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, ZeroingString, Array, Object> v_;
};

// Reads one value of any shape at the reader's position.
[[nodiscard]] Result<Value> read_value(Reader& r);
// Writes a value: objects in their member order.
void write_value(Writer& w, const Value& v);

// A whole document, followed only by whitespace.
[[nodiscard]] Result<Value> parse(std::string_view text, std::size_t depth_limit = Reader::kDefaultDepthLimit);
std::string to_string(const Value& v, Style style = Style::Compact);

template <>
struct Codec<Value> {
  [[nodiscard]] static Result<Value> read(Reader& r) { return read_value(r); }
  static void write(Writer& w, const Value& v) { write_value(w, v); }
};

}  // namespace base::json
