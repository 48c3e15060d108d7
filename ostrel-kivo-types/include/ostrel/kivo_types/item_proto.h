// Item content: the protobuf message `ostrel_kivo_item_v1.Item` that is the
// plaintext of every item, with its strict decoder and its encoder.
//
// Decoding walks the wire bytes field by field against the message
// descriptors and fills the generated records through reflection. It is
// stricter than the runtime's own parser and its failures have fixed texts:
//   - a string field must hold valid UTF-8 ("Invalid UTF-8 sequence");
//   - an enum or int32 value must fit 32 signed bits ("Value too large for
//     i32: N"), any number that fits is kept, named or not;
//   - a singular message read twice is replaced, not merged; a oneof member
//     read twice keeps only the last record;
//   - a known field number with another wire type is kept as an unknown
//     field; unknown groups are skipped;
//   - nesting below the top-level message is limited to 100 levels.
// Unknown fields are kept in each record and written back after its known
// fields, so content written by newer clients outlives a decode and encode.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "base/secret.h"
#include "ostrel/kivo_types/item_v1.pb.h"

namespace ostrel::kivo_types {

namespace pb = ::ostrel_kivo_item_v1;

// Tag of every error that the wire decoder or the encoder reports.
struct ProtobufError {};

// Decodes a whole `Item` from decrypted content bytes. No partial message is
// ever returned.
base::Result<pb::Item> decode_item_proto(std::span<const std::uint8_t> bytes);

// Encodes an `Item` (fields in number order, unknown fields after the known
// ones of each record). Fails only when a string field holds invalid UTF-8 or
// the message is too large for the wire format's 32-bit sizes.
base::Result<base::SecretBytes> encode_item_proto(const pb::Item& item);

// Carries the unknown fields of a stored message into its edited form: the
// target's unknown fields become a copy of the source's, and the walk goes
// down every singular message field (oneof members included) that is set on
// both sides. Lists are not entered. Both must be of the same message type.
void copy_unknown_fields(const google::protobuf::Message& source, google::protobuf::Message& target);

// Silences libprotobuf's own log output (it would write to standard error).
// Every entry point of this library calls it; it is idempotent.
void silence_protobuf_logging();

}  // namespace ostrel::kivo_types
