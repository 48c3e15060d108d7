/*
 * Checks base64, hex, base32 and percent coding and the UTF-8 checks against fixed vectors. Base64
 * decoding runs as a parameterised suite, so that each row is a test with its own name; the other
 * tests loop over local tables or check inline. Malformed input is expected back as an error
 * result.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

namespace base {
namespace {

struct B64Case {
  const char* name;
  const char* text;
  Base64Alphabet alphabet;
  Base64Padding padding;
  const char* want_hex;  // nullptr: must fail
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// B64Case; without it a failing parameter is printed as raw bytes.
void PrintTo(const B64Case& c, std::ostream* os) { *os << c.name; }

class Base64Decode : public testing::TestWithParam<B64Case> {};

TEST_P(Base64Decode, DecodesOnlyCanonicalInput) {
  const auto& c = GetParam();
  auto r = base64_decode(c.text, c.alphabet, c.padding);
  if (c.want_hex == nullptr) {
    // The message is evaluated only when the expectation fails, which is when `r` holds bytes to
    // dereference.
    EXPECT_FALSE(r.has_value()) << hex_encode(*r);
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(hex_encode(*r), c.want_hex);
  // Canonical input round-trips to itself.
  EXPECT_EQ(base64_encode(*r, c.alphabet, c.padding), c.text);
}

constexpr auto S = Base64Alphabet::Standard;
constexpr auto U = Base64Alphabet::Url;
constexpr auto P = Base64Padding::Required;
constexpr auto N = Base64Padding::None;

// Two characters carry 12 bits for one byte, so the last four must be zero: `g` is 32 (100000) and
// passes, `h` is 33 (100001) and is refused. With three characters the last two bits count: `8` is
// 60 (111100), `9` is 61 (111101). Row names become test names, so they must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    All, Base64Decode,
    testing::Values(B64Case{"Empty", "", S, P, ""}, B64Case{"OneByte", "Zg==", S, P, "66"},
                    B64Case{"TwoBytes", "Zm8=", S, P, "666f"}, B64Case{"ThreeBytes", "Zm9v", S, P, "666f6f"},
                    B64Case{"HighBits", "+/8=", S, P, "fbff"}, B64Case{"UrlAlphabet", "-_8", U, N, "fbff"},
                    B64Case{"MissingPadding", "Zg", S, P, nullptr},
                    B64Case{"PaddingWhenNoneAllowed", "Zg==", U, N, nullptr},
                    B64Case{"NonCanonicalTrailingBits", "Zh==", S, P, nullptr},
                    B64Case{"NonCanonicalTwoBytes", "Zm9=", S, P, nullptr},
                    B64Case{"StrayCharacter", "Zm 9v", S, P, nullptr},
                    B64Case{"Newline", "Zm9v\n", S, P, nullptr},
                    B64Case{"UrlCharInStandard", "-_8=", S, P, nullptr},
                    B64Case{"StandardCharInUrl", "+/8", U, N, nullptr},
                    B64Case{"TooMuchPadding", "Z===", S, P, nullptr},
                    B64Case{"PaddingInside", "Zg==Zg==", S, P, nullptr},
                    B64Case{"ImpossibleLength", "Z", U, N, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Hex, RoundTripsAndRejects) {
  EXPECT_EQ(hex_encode(as_bytes("\x01\xab")), "01ab");
  EXPECT_EQ(hex_encode_upper(as_bytes("\x01\xab")), "01AB");
  EXPECT_EQ(hex_encode(*hex_decode("01AbfF")), "01abff");
  EXPECT_FALSE(hex_decode("abc").has_value());
  EXPECT_FALSE(hex_decode("zz").has_value());
}

TEST(Base32, Rfc4648Vectors) {
  // Padding fills a group of eight characters: `f` is 01100110, split into 01100 (12, `M`) and,
  // with two zero bits added, 11000 (24, `Y`), then six `=`.
  struct {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},          {"f", "MY======"},      {"fo", "MZXQ===="},        {"foo", "MZXW6==="},
               {"foob", "MZXW6YQ="}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI======"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base32_encode(as_bytes(c.plain)), c.encoded);
    auto d = base32_decode(c.encoded);
    ASSERT_TRUE(d.has_value()) << c.encoded;
    EXPECT_EQ(as_text(*d), c.plain);
  }
  EXPECT_EQ(as_text(*base32_decode("MZXW6YQ")), "foob");  // padding optional
  EXPECT_FALSE(base32_decode("mzxw6yq=").has_value());  // lower case is the caller's to normalise
  EXPECT_FALSE(base32_decode("MZXW6YQ1").has_value());
  EXPECT_FALSE(base32_decode("MZXW6Y==").has_value());  // length 6 mod 8 cannot be whole bytes
}

TEST(Base64Errors, NameTheOffsetOfAStrayCharacter) {
  // Offsets count from the start of the whole text, not of the group; with padding inside, the `=`
  // is named, not the `Z` after it.
  struct {
    std::string_view text;
    Base64Padding padding;
    std::string_view error;
  } cases[] = {
      {"Zm9vYmFy!m9v", P, "Invalid base64 character at offset 8"},   // first of a group
      {"Zm9vYmFyZm!v", P, "Invalid base64 character at offset 10"},  // inside a group
      {"Zm9vYmF.", P, "Invalid base64 character at offset 7"},       // last of a group
      {"Zm9vYmFyZ.", N, "Invalid base64 character at offset 9"},     // in the tail after whole groups
      {"Zm9vYmE=Zg==", P, "Invalid base64 character at offset 7"},   // padding inside
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text, Base64Alphabet::Standard, c.padding);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  // Many whole groups and a tail decode to the bytes they encode.
  std::vector<std::uint8_t> bytes(1000);
  // The multiplier is odd, so any 256 bytes in a row are all different.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  // These leave 0, 1 and 2 bytes after the whole groups of three.
  for (std::size_t n : {999u, 1000u, 998u}) {
    std::span<const std::uint8_t> part(bytes.data(), n);
    auto r = base64_decode(base64_encode(part, Base64Alphabet::Standard, P), Base64Alphabet::Standard, P);
    ASSERT_TRUE(r.has_value()) << n;
    EXPECT_TRUE(std::equal(r->begin(), r->end(), part.begin(), part.end())) << n;
  }
}

TEST(Percent, EncodesOutsideUnreservedSet) {
  EXPECT_EQ(percent_encode("a b/c~é"), "a%20b%2Fc~%C3%A9");
  EXPECT_EQ(percent_encode("a/b", "/"), "a/b");
  EXPECT_EQ(*percent_decode("a%20b%2f"), "a b/");
  EXPECT_FALSE(percent_decode("%2").has_value());
  EXPECT_FALSE(percent_decode("%zz").has_value());
}

TEST(Utf8, ValidatesStrictly) {
  // C0 AF is an overlong `/`, ED A0 80 the surrogate U+D800, F4 90 80 80 is U+110000, one past the
  // last code point. The view with a zero byte is given its length, since a plain literal would
  // end there.
  struct {
    std::string_view text;
    bool valid;
  } cases[] = {{"plain", true},          {"\xC3\xA9", true},        {"\xF0\x9F\x94\x91", true},
               {"\xC0\xAF", false},      {"\xED\xA0\x80", false},   {"\xF4\x90\x80\x80", false},
               {"\xE2\x82", false},      {"\x80", false},           {std::string_view("a\0b", 3), true},
               // long ASCII runs around sequences and faults
               {"abcdefgh\x80", false}, {"abcdefghijklmnop\xC3\xA9xyz", true}, {"abcdefg\xC3\xA9", true},
               {"abcdefg\xE2\x82", false}, {"abcdefghijklmnopqrstuvw\xED\xA0\x80", false}};
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << hex_encode(as_bytes(c.text));
  // The literals are split because a hex escape takes every hex digit after it, and `b` is one.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Utf8, ErrorTextSaysWhereAndHow) {
  // The count covers the bytes that made a valid start: F0 9F 98 is three before 28 breaks it,
  // while A0 may not follow ED, which leaves one.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"plain \xc3\xa9", std::nullopt},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf0\x9f\x98\x28", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"xy\xc3", "incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(utf8_error_text(text), want) << text;
}

}  // namespace
}  // namespace base
