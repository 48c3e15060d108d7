// A bounds-checked reader of the protobuf wire format.
//
// The reader keeps a current end (the end of the input, or of the
// length-delimited message being read) and a nesting depth. Every read that
// can run past the end fails with the texts that callers show:
//   "Unexpected EOF"       the input ends inside a tag, varint or value;
//   "Truncated message"    a length-delimited value is longer than what is
//                          left of the nested message that holds it;
//   "Incorrect varint"     too many bytes, or high bits set in the last one;
//   "Incorrect tag"        field number 0, or wire type 6 or 7;
//   "Unexpected wire type" an end-group marker outside a group;
//   "Over recursion limit", "Limit overflow",
//   "New limit must not be greater than current limit",
//   "Value too large for i32: N".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ostrel::kivo_types::wire {

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

constexpr int kRecursionLimit = 100;

base::Error wire_error(std::string message);

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input, int recursion_limit = kRecursionLimit)
      : data_(input.data()), limit_(input.size()), recursion_limit_(recursion_limit) {}

  // Whether the current end has been reached: the message being read is complete.
  bool at_end() const { return pos_ == limit_; }
  // The offset of the next byte to read, from the start of the input.
  std::size_t position() const { return pos_; }

  base::Result<std::uint32_t> read_varint32();
  base::Result<std::uint64_t> read_varint64();
  // A varint taken as a signed 64-bit number that must fit 32 bits.
  base::Result<std::int32_t> read_int32();
  base::Result<std::uint32_t> read_fixed32();
  base::Result<std::uint64_t> read_fixed64();
  // A 32-bit varint length and that many bytes; a view into the input.
  base::Result<std::string_view> read_length_delimited();

  // Enters a nested message: checks the depth, reads its 64-bit length and
  // narrows the current end. Returns the end to restore with `leave`.
  base::Result<std::size_t> enter();
  void leave(std::size_t saved_limit) {
    limit_ = saved_limit;
    --depth_;
    --nested_;
  }

  // Skips an unknown group whose start tag was just read, up to its end tag.
  base::Result<void> skip_group();
  // Skips the value of an unknown field of `wire_type` (not a group marker).
  base::Result<void> skip_value(std::uint32_t wire_type);

 private:
  const std::uint8_t* data_;
  std::size_t pos_ = 0;
  std::size_t limit_;
  int depth_ = 0;
  int nested_ = 0;  // length-delimited messages entered (groups excluded)
  int recursion_limit_;
};

// Field number and wire type of a tag; refuses number 0 and types 6 and 7.
base::Result<void> check_tag(std::uint32_t tag);
// Reads and drops the value of an unknown field whose tag was just read.
base::Result<void> skip_field(Reader& in, std::uint32_t tag);

// Appends the encoding of a varint, a tag, or a length-delimited string.
void put_varint(std::string& out, std::uint64_t value);
inline void put_tag(std::string& out, std::uint32_t number, WireType type) { put_varint(out, (number << 3) | type); }
void put_string(std::string& out, std::uint32_t number, std::string_view value);
std::size_t varint_size(std::uint64_t value);

}  // namespace ostrel::kivo_types::wire
