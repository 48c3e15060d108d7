#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "base/json.h"
#include "json_scan.h"

namespace base::json {

std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // The shortest digits that read back as `value`, then laid out as plain
  // decimals when the number is of moderate size and in exponent form otherwise.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // 10^(kk-1) <= value < 10^kk
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

// Appends at most `most` bytes to `out` in one step: `write` is given where
// they go and returns the end of what it wrote.
template <class Write>
void append_at_most(ZeroingString& out, std::size_t most, Write&& write) {
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + most, [&](char* p, std::size_t) {
    return static_cast<std::size_t>(write(p + at) - p);
  });
}

char* put(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// `text` quoted, for a text with nothing to escape.
char* put_quoted(char* p, std::string_view text) {
  *p++ = '"';
  p = put(p, text);
  *p++ = '"';
  return p;
}

}  // namespace

void append_escaped(ZeroingString& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t plain = detail::plain_run(text.data(), text.size());
  if (plain == text.size()) {
    // The common case: nothing to escape, one copy.
    append_at_most(out, text.size() + 2, [&](char* p) { return put_quoted(p, text); });
    return;
  }
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = plain;; ++i) {
    i += detail::plain_run(text.data() + i, text.size() - i);
    if (i == text.size()) break;
    auto c = static_cast<unsigned char>(text[i]);
    const char* short_escape = nullptr;
    switch (c) {
      case '"': short_escape = "\\\""; break;
      case '\\': short_escape = "\\\\"; break;
      case '\b': short_escape = "\\b"; break;
      case '\t': short_escape = "\\t"; break;
      case '\n': short_escape = "\\n"; break;
      case '\f': short_escape = "\\f"; break;
      case '\r': short_escape = "\\r"; break;
      default: break;
    }
    out.append(text.substr(start, i - start));
    start = i + 1;
    if (short_escape != nullptr) {
      out.append(short_escape);
    } else {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(start));
  out.push_back('"');
}

std::string escape_string(std::string_view text) {
  ZeroingString out;
  append_escaped(out, text);
  return std::string(out.data(), out.size());
}

Writer::~Writer() { wipe_and_release(out_); }

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(2 * stack_.size(), ' ');
}

void Writer::before_value() {
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (f.is_object) {
    // The value of the key just written.
    after_key_ = false;
    return;
  }
  if (!f.empty) out_.push_back(',');
  if (style_ == Style::Pretty) newline_indent();
  f.empty = false;
}

void Writer::key(std::string_view key) {
  Frame& f = stack_.back();
  if (detail::plain_run(key.data(), key.size()) == key.size()) {
    // A key with nothing to escape: the separator, the line break and
    // indent, the quoted key and the colon in one step.
    const bool first = f.empty;
    const bool pretty = style_ == Style::Pretty;
    const std::size_t indent = pretty ? 2 * stack_.size() : 0;
    f.empty = false;
    append_at_most(out_, key.size() + indent + 6, [&](char* p) {
      if (!first) *p++ = ',';
      if (pretty) {
        *p++ = '\n';
        std::memset(p, ' ', indent);
        p += indent;
      }
      p = put_quoted(p, key);
      *p++ = ':';
      if (pretty) *p++ = ' ';
      return p;
    });
    after_key_ = true;
    return;
  }
  if (!f.empty) out_.push_back(',');
  if (style_ == Style::Pretty) newline_indent();
  f.empty = false;
  append_escaped(out_, key);
  out_.append(style_ == Style::Pretty ? ": " : ":");
  after_key_ = true;
}

void Writer::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  stack_.push_back(Frame{bracket == '{'});
}

void Writer::close(char bracket) {
  Frame f = stack_.back();
  stack_.pop_back();
  if (style_ == Style::Pretty && !f.empty) newline_indent();
  out_.push_back(bracket);
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::string(std::string_view text) {
  before_value();
  append_escaped(out_, text);
}

void Writer::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::signed_integer(std::int64_t value) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
}

void Writer::byte_values(std::span<const std::uint8_t> bytes) {
  if (style_ == Style::Pretty) {
    begin_array();
    for (std::uint8_t b : bytes) integer(b);
    end_array();
    return;
  }
  // Compact: the whole array in one step, as begin_array, integer per byte
  // and end_array would write it.
  before_value();
  append_at_most(out_, 2 + 4 * bytes.size(), [&](char* p) {
    *p++ = '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i != 0) *p++ = ',';
      p = std::to_chars(p, p + 3, bytes[i]).ptr;
    }
    *p++ = ']';
    return p;
  });
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
}

void Writer::number(double value) {
  before_value();
  if (!std::isfinite(value)) {
    out_.append("null");
    return;
  }
  out_.append(format_double(value));
}

void Writer::raw(std::string_view json) {
  before_value();
  out_.append(json);
}

void Writer::clear() {
  // Only appended to since the last clear: the bytes past the text were
  // wiped then, or never written.
  secure_zero(out_.data(), out_.size());
  out_.clear();
  stack_.clear();
  after_key_ = false;
}

std::string Writer::take() {
  std::string s(out_.data(), out_.size());
  wipe_and_release(out_);
  stack_.clear();
  after_key_ = false;
  return s;
}

SecretString Writer::take_secret() {
  // The text changes hands with its buffer, uncopied.
  SecretString s = SecretString::adopt(std::move(out_));
  stack_.clear();
  after_key_ = false;
  return s;
}

}  // namespace base::json
