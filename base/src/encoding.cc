/*
 * Converts bytes to and from base64, hex, base32 and percent-encoded text, and checks, describes
 * or repairs UTF-8. The plain and secret base64 functions share one encoding and one decoding
 * template, so they follow the same rules and differ only in the container filled. The decoders
 * return an error for a character they do not know instead of skipping it. The bit-packed formats
 * work alike: digits are shifted into an accumulator, whole bytes are taken from its top, and bits
 * left at the end must be zero.
 */
#include "base/encoding.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace base {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte value to its digit in `alphabet`, or to -1 if it has none. Digits stay within 0
// to 63, so a negative entry can only mean a foreign character.
std::array<std::int8_t, 256> make_table(std::string_view alphabet) {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

// Writes each three bytes as four digits, then the one or two bytes left over. `Out` needs nothing
// but `push_back`, which lets the plain and the secret string share this code.
template <class Out>
void encode_into(Out& out, std::span<const std::uint8_t> in, Base64Alphabet alphabet, Base64Padding padding) {
  std::string_view a = alphabet == Base64Alphabet::Url ? kUrl : kStd;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    out.push_back(a[v & 63]);
  }
  std::size_t rest = in.size() - i;
  if (rest == 0) return;
  // The missing low bytes count as zero. The single byte 0x4D gives v = 0x4D0000, whose top digits
  // are 19 and 16, hence `TQ`, followed by `==` when padding is required.
  std::uint32_t v = in[i] << 16;
  if (rest == 2) v |= in[i + 1] << 8;
  out.push_back(a[(v >> 18) & 63]);
  out.push_back(a[(v >> 12) & 63]);
  if (rest == 2) out.push_back(a[(v >> 6) & 63]);
  if (padding == Base64Padding::Required) {
    out.push_back('=');
    if (rest == 1) out.push_back('=');
  }
}

// Strips and checks the padding, decodes whole groups quickly, then finishes the rest one
// character at a time. Empty text gives an empty result.
template <class Out>
Result<Out> decode_into(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  static const auto kStdTable = make_table(kStd);
  static const auto kUrlTable = make_table(kUrl);
  const auto& table = alphabet == Base64Alphabet::Url ? kUrlTable : kStdTable;

  std::size_t data_len = text.size();
  if (padding == Base64Padding::Required) {
    if (text.size() % 4 != 0) return fail("Invalid base64 length");
    // At most two `=` are taken off. In `A===` one remains as data and is rejected below as a
    // character outside the alphabet, at offset 1.
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
    if (text.size() - data_len > 0 && data_len % 4 < 2) return fail("Invalid base64 padding");
  } else if (data_len % 4 == 1) {
    // One digit left over carries six bits, too few for a byte. Padding is not stripped in this
    // mode, so a `=` is reported as an invalid character.
    return fail("Invalid base64 length");
  }

  Out out;
  // Rounding down gives the exact byte count: 6 characters make 18 / 4 = 4 bytes. Both loops below
  // store by index and rely on this size.
  out.resize(data_len * 3 / 4);
  std::size_t o = 0;
  // Whole groups of four characters first, three bytes each; a group with a
  // character outside the alphabet is left to the loop below, which names
  // its offset. At a group boundary that loop holds no pending bits.
  std::size_t i = 0;
  for (const std::size_t groups_end = data_len / 4 * 4; i < groups_end; i += 4) {
    const int a = table[static_cast<std::uint8_t>(text[i])], b = table[static_cast<std::uint8_t>(text[i + 1])],
              c = table[static_cast<std::uint8_t>(text[i + 2])], d = table[static_cast<std::uint8_t>(text[i + 3])];
    // -1 has its sign bit set and digits do not, so one test of the combined value covers all four
    // characters.
    if ((a | b | c | d) < 0) break;
    const auto group = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    out[o++] = static_cast<std::uint8_t>(group >> 16);
    out[o++] = static_cast<std::uint8_t>(group >> 8);
    out[o++] = static_cast<std::uint8_t>(group);
  }
  std::uint32_t acc = 0;
  int bits = 0;
  for (; i < data_len; ++i) {
    std::int8_t v = table[static_cast<std::uint8_t>(text[i])];
    if (v < 0) return fail(fmt::format("Invalid base64 character at offset {}", i));
    // Older bits may be shifted out of the top, since only the low `bits` bits are still waiting
    // to be written.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = static_cast<std::uint8_t>((acc >> bits) & 0xFF);
    }
  }
  // Each byte string has one accepted spelling: `TQ` decodes to 0x4D, but `TR` leaves the four
  // bits 0001 over and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail("Invalid base64 trailing bits");
  out.resize(o);
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, Base64Padding padding) {
  std::string out;
  // The exact length with padding, and a slight overestimate without it: 4 bytes reserve 6 / 3 * 4
  // = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  encode_into(out, bytes, alphabet, padding);
  return out;
}

SecretString base64_encode_secret(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                                  Base64Padding padding) {
  SecretString out;
  encode_into(out, bytes, alphabet, padding);
  return out;
}

Result<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  return decode_into<Bytes>(text, alphabet, padding);
}

Result<SecretBytes> base64_decode_secret(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  return decode_into<SecretBytes>(text, alphabet, padding);
}

namespace {
template <bool Upper>
std::string hex_impl(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view digits = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Takes both letter cases. Callers must test for -1 before they combine two digits into a byte.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) { return hex_impl<false>(bytes); }
std::string hex_encode_upper(std::span<const std::uint8_t> bytes) { return hex_impl<true>(bytes); }

// Accepts digits only, without prefix or separators; empty text gives empty bytes.
Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("Invalid hex length");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    // Names the first bad character of the pair, so the high digit is reported when both are
    // wrong.
    if (hi < 0 || lo < 0) return fail(fmt::format("Invalid hex character at offset {}", hi < 0 ? 2 * i : 2 * i + 1));
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

namespace {
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
}

std::string base32_encode(std::span<const std::uint8_t> bytes, bool pad) {
  std::string out;
  std::uint64_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    // At most 4 bits wait here from the byte before, so at most 12 are live and the accumulator
    // needs no clearing.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32[(acc >> bits) & 31]);
    }
  }
  // Fills the last digit with zero bits on the right: 0x66 gives `M` and leaves 110, which becomes
  // 11000, so the text is `MY`.
  if (bits > 0) out.push_back(kBase32[(acc << (5 - bits)) & 31]);
  if (pad) {
    while (out.size() % 8 != 0) out.push_back('=');
  }
  return out;
}

// Padding may be left out, but if there is some, the whole text must be a multiple of eight long.
// Lowercase letters are not in the alphabet and are refused.
Result<Bytes> base32_decode(std::string_view text) {
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  if (data_len != text.size()) {
    if (text.size() % 8 != 0) return fail("Invalid base32 padding");
  }
  // Lengths 1, 3 and 6 (mod 8) cannot come from whole bytes.
  std::size_t r = data_len % 8;
  if (r == 1 || r == 3 || r == 6) return fail("Invalid base32 length");
  Bytes out;
  std::uint64_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    std::size_t v = kBase32.find(text[i]);
    if (v == std::string_view::npos) return fail(fmt::format("Invalid base32 character at offset {}", i));
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // `MY` leaves two zero bits and passes; `MZ` leaves 01 and fails.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail("Invalid base32 trailing bits");
  return out;
}

// Escapes byte by byte, so a two-byte character such as 0xC3 0xA9 becomes `%C3%A9`. `keep` can
// exempt ASCII characters only; bytes from 0x80 up are escaped even if it lists them.
std::string percent_encode(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
                      u == '.' || u == '_' || u == '~';
    if (unreserved || (u < 0x80 && keep.find(c) != std::string_view::npos)) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

// A `+` stays a plus sign. The decoded bytes are not checked as UTF-8, so a caller that needs text
// must do that itself.
Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (text.size() - i < 3) return fail("Invalid percent-encoding");
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return fail("Invalid percent-encoding");
    out.push_back(static_cast<char>((hi << 4) | lo));
    i += 2;
  }
  return out;
}

// Returns nothing for valid text, otherwise a message for the first fault with the byte index
// where its sequence starts.
std::optional<std::string> utf8_error_text(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    // Bounds for the second byte only. They are narrowed below to shut out overlong forms (after
    // 0xE0 and 0xF0), surrogates (after 0xED) and values above U+10FFFF (after 0xF4).
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      need = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      need = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      need = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    for (std::size_t k = 1; k <= need; ++k) {
      // Reached only if the bytes present so far fit, so a cut-off character is told apart from a
      // wrong one.
      if (i + k >= s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
      if (cc < l || cc > h) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += need + 1;
  }
  return std::nullopt;
}

namespace {
// Length of the valid UTF-8 sequence at the start of `s`, or 0 if invalid.
std::size_t utf8_sequence(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // `s` must not be empty; both callers loop only while text remains.
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Refuses overlong forms and surrogates: 0xE0 0x80 0x80 has the right shape but decodes to 0,
  // which belongs in one byte.
  if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return n;
}
}  // namespace

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    // Runs of ASCII, most of any text here, are taken eight bytes at a time.
    if (text.size() >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data(), sizeof word);
      // ASCII bytes have a clear top bit, whatever the byte order of the word. If one is set, a
      // single sequence is checked below and the word test is tried again after it.
      if ((word & 0x8080808080808080ULL) == 0) {
        text.remove_prefix(8);
        continue;
      }
    }
    std::size_t n = utf8_sequence(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

// Replaces each undecodable byte by U+FFFD and resumes at the next one, so the cut-off pair 0xE2
// 0x82 yields two replacement characters.
std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t n = utf8_sequence(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace base
