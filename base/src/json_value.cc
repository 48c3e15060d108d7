/*
 * Holds a JSON value as a variant and moves it between text and memory. `read_value` peeks at the
 * next byte, picks the matching Reader call and recurses for array elements and member values;
 * `write_value` mirrors it, switching on the stored kind and driving a Writer. The numeric and
 * string accessors test the variant and answer with an empty optional when the stored form does
 * not fit. Objects keep their members in insertion order, and a repeated key overwrites the
 * earlier value both in `set` and when reading.
 */
#include "base/json_value.h"

#include <charconv>
#include <cmath>
#include <unordered_map>

namespace base::json {

Value::Value(std::int64_t i) {
  // Non-negative integers have one form, so that equal numbers compare equal.
  if (i >= 0) {
    v_ = static_cast<std::uint64_t>(i);
  } else {
    v_ = i;
  }
}

// The view borrows the string held in this Value, so it must not outlive the Value or a change to
// it.
std::optional<std::string_view> Value::as_string() const {
  if (const auto* s = std::get_if<ZeroingString>(&v_)) return std::string_view(s->data(), s->size());
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
    // 9223372036854775807 still fits; 9223372036854775808 yields nullopt rather than wrapping to a
    // negative number.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
    return std::nullopt;
  }
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  return std::nullopt;
}

// A value held as std::int64_t came in negative through the constructor above, so it has no
// unsigned form and gives nullopt.
std::optional<std::uint64_t> Value::as_u64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  return std::nullopt;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 comes back as 9007199254740992.
std::optional<double> Value::as_f64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (const auto* f = std::get_if<double>(&v_)) return *f;
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const Object* o = as_object();
  if (o == nullptr) return nullptr;
  for (const auto& [k, v] : *o) {
    if (k == key) return &v;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  // The cast to const selects the other overload; without it this function would call itself
  // forever. Dropping const again is sound because this overload runs on a non-const Value.
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

void Value::set(std::string_view key, Value value) {
  // A value of another kind, null included, is discarded and replaced by an empty object.
  if (!is_object()) v_ = Object{};
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  std::get<Object>(v_).emplace_back(std::string(key), std::move(value));
}

void Value::push_back(Value value) {
  if (!is_array()) v_ = Array{};
  std::get<Array>(v_).push_back(std::move(value));
}

// The variant compares the alternative first, so integer 1 and double 1.0 are unequal.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

Result<Value> read_value(Reader& r) {
  auto p = r.peek();
  if (!p) return std::unexpected(r.error_at_next("EOF while parsing a value"));
  switch (*p) {
    case 'n': {
      auto s = r.read_unit();
      if (!s) return std::unexpected(std::move(s.error()));
      return Value();
    }
    case 't':
    case 'f': {
      auto b = r.read_bool();
      if (!b) return std::unexpected(std::move(b.error()));
      return Value(*b);
    }
    case '"': {
      auto s = r.read_string_view();
      if (!s) return std::unexpected(std::move(s.error()));
      return Value(*s);
    }
    case '[': {
      Value::Array items;
      auto s = detail::read_container(r, true, [&]() -> Result<void> {
        bool first = true;
        while (true) {
          auto more = r.next_element(first);
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) return {};
          auto v = read_value(r);
          if (!v) return std::unexpected(std::move(v.error()));
          items.push_back(std::move(*v));
        }
      });
      if (!s) return std::unexpected(std::move(s.error()));
      return Value(std::move(items));
    }
    case '{': {
      Value::Object members;
      // Where each key stands in `members`, so that a repeated key is found
      // without a scan and a large object reads in linear time.
      std::unordered_map<std::string, std::size_t> places;
      auto s = detail::read_container(r, false, [&]() -> Result<void> {
        bool first = true;
        while (true) {
          auto key = r.next_key(first);
          if (!key) return std::unexpected(std::move(key.error()));
          if (!*key) return {};
          // Copied before the reader moves on, so the key does not depend on how long the reader's
          // view stays valid.
          std::string k(**key);
          if (auto c = r.read_colon(); !c) return c;
          auto v = read_value(r);
          if (!v) return std::unexpected(std::move(v.error()));
          // The map takes its own copy of `k`, which leaves `k` free to be moved into `members`.
          // For {"a":1,"b":2,"a":3} the third key finds place 0, giving a=3, then b=2.
          auto [at, inserted] = places.try_emplace(k, members.size());
          if (inserted)
            members.emplace_back(std::move(k), std::move(*v));
          else
            members[at->second].second = std::move(*v);
        }
      });
      if (!s) return std::unexpected(std::move(s.error()));
      return Value(std::move(members));
    }
    default: break;
  }
  if (*p != '-' && (*p < '0' || *p > '9')) return std::unexpected(r.error_at_next("expected value"));
  auto n = r.read_number("a number");
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned: return Value(n->u);
    case Number::Kind::Signed: return Value(n->i);
    case Number::Kind::Float: return Value(n->f);
    // The digits become the nearest double, so precision can be lost. A 1 followed by 400 zeros
    // exceeds the range and fails here instead of becoming infinity.
    case Number::Kind::BigInteger: {
      double f = 0;
      auto [ptr, ec] = std::from_chars(n->digits.data(), n->digits.data() + n->digits.size(), f);
      (void)ptr;
      if (ec != std::errc() || std::isinf(f)) return std::unexpected(r.error_here("number out of range"));
      return Value(f);
    }
  }
  return Value();
}

// Each dereference relies on `kind()` naming the alternative actually stored. A NaN or infinite
// Float is written as null, so it does not survive a round trip.
void write_value(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: w.null(); return;
    case Value::Kind::Bool: w.boolean(*v.as_bool()); return;
    case Value::Kind::Unsigned: w.integer(*v.as_u64()); return;
    case Value::Kind::Signed: w.integer(*v.as_i64()); return;
    case Value::Kind::Float: w.number(*v.as_f64()); return;
    case Value::Kind::String: w.string(*v.as_string()); return;
    case Value::Kind::Array:
      w.begin_array();
      for (const Value& e : *v.as_array()) write_value(w, e);
      w.end_array();
      return;
    case Value::Kind::Object:
      w.begin_object();
      for (const auto& [k, e] : *v.as_object()) {
        w.key(k);
        write_value(w, e);
      }
      w.end_object();
      return;
  }
}

Result<Value> parse(std::string_view text, std::size_t depth_limit) {
  return from_json<Value>(text, depth_limit);
}

std::string to_string(const Value& v, Style style) { return to_json(v, style); }

}  // namespace base::json
