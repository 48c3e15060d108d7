// Strict text encodings of bytes.
//
// Decoders accept only canonical input: the exact alphabet, no white space,
// the padding the variant asks for, and zero bits in the unused tail. Every
// refusal names what is wrong; callers wrap it with their own context.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"

namespace base {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

enum class Base64Alphabet { Standard, Url };
enum class Base64Padding { Required, None };

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Required);
[[nodiscard]] Result<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
                                          Base64Padding padding = Base64Padding::Required);
// The same for secrets: the decoded bytes never leave a zeroing buffer.
[[nodiscard]] Result<SecretBytes> base64_decode_secret(std::string_view text,
                                                       Base64Alphabet alphabet = Base64Alphabet::Standard,
                                                       Base64Padding padding = Base64Padding::Required);
SecretString base64_encode_secret(std::span<const std::uint8_t> bytes,
                                  Base64Alphabet alphabet = Base64Alphabet::Standard,
                                  Base64Padding padding = Base64Padding::Required);

inline std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return base64_encode(bytes, Base64Alphabet::Url, Base64Padding::None);
}
[[nodiscard]] inline Result<Bytes> base64url_decode(std::string_view text) {
  return base64_decode(text, Base64Alphabet::Url, Base64Padding::None);
}

// Lower-case hex.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode_upper(std::span<const std::uint8_t> bytes);
// Accepts either case; an odd length or a non-hex digit fails.
[[nodiscard]] Result<Bytes> hex_decode(std::string_view text);

// RFC 4648 base32 ("A-Z2-7"), upper case, with "=" padding unless told not to.
std::string base32_encode(std::span<const std::uint8_t> bytes, bool pad = true);
// Strict: upper case only, padding optional but canonical when present.
[[nodiscard]] Result<Bytes> base32_decode(std::string_view text);

// Percent-encodes every byte outside `keep` and the unreserved set
// (ALPHA DIGIT "-" "." "_" "~") as "%XX" in upper-case hex.
std::string percent_encode(std::string_view text, std::string_view keep = {});
// Decodes "%XX"; a "%" without two hex digits fails.
[[nodiscard]] Result<std::string> percent_decode(std::string_view text);

// Whether `text` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view text);
// Nothing for well-formed UTF-8; otherwise where and how it breaks:
// "invalid utf-8 sequence of N bytes from index I" (N: the length of the
// broken sequence) or "incomplete utf-8 byte sequence from index I" (the
// text ends inside a sequence).
std::optional<std::string> utf8_error_text(std::string_view text);
// Replaces each invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace base
