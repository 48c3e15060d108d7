#include "base/secret.h"

#include <gtest/gtest.h>

#include <cstring>

namespace base {
namespace {

TEST(Secret, ClearWipesTheBuffer) {
  for (std::string_view text : {std::string_view("short"), std::string_view("a secret well past the inline buffer")}) {
    SecretString s(text);
    const char* p = s.c_str();
    s.clear();  // keeps the buffer, so its bytes can be inspected
    for (std::size_t i = 0; i < text.size(); ++i) EXPECT_EQ(p[i], '\0') << text;
  }
}

TEST(Secret, SecretStringMovesAndWipesSource) {
  SecretString a("short");
  SecretString b(std::move(a));
  EXPECT_EQ(b, std::string_view("short"));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified

  // A long text keeps its buffer (a move copies nothing), also through an
  // assignment.
  SecretString long_text("a secret well past the inline buffer of a string");
  const char* buffer = long_text.c_str();
  SecretString moved(std::move(long_text));
  EXPECT_EQ(moved.c_str(), buffer);
  SecretString target("an earlier secret, also past the inline buffer");
  target = std::move(moved);
  EXPECT_EQ(target.c_str(), buffer);
  EXPECT_EQ(target, std::string_view("a secret well past the inline buffer of a string"));
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)

  std::string plain = "a password longer than the inline buffer of a string";
  const char* data = plain.data();
  SecretString taken = SecretString::take(std::move(plain));
  EXPECT_EQ(taken.view(), "a password longer than the inline buffer of a string");
  EXPECT_TRUE(plain.empty());
  EXPECT_EQ(data[0], '\0');  // the source buffer was wiped, not just emptied
}

// A zeroing string's buffer changes hands uncopied; a short text copied out
// of the source's inline buffer is wiped there.
TEST(Secret, AdoptTakesTheBufferAndWipesAShortSource) {
  ZeroingString long_text("a secret well past the inline buffer of a string");
  const char* buffer = long_text.data();
  SecretString adopted = SecretString::adopt(std::move(long_text));
  EXPECT_EQ(adopted.c_str(), buffer);
  EXPECT_EQ(adopted, std::string_view("a secret well past the inline buffer of a string"));
  EXPECT_TRUE(long_text.empty());  // NOLINT(bugprone-use-after-move)

  ZeroingString short_text("short");
  const char* inline_buffer = short_text.data();
  SecretString small = SecretString::adopt(std::move(short_text));
  EXPECT_EQ(small, std::string_view("short"));
  EXPECT_TRUE(short_text.empty());  // NOLINT(bugprone-use-after-move)
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(inline_buffer[i], '\0') << i;
}

// Programs and tests link the allocation functions that zero each released
// block, and the zeroing containers then leave that wipe to them.
TEST(Secret, ReleaseOfThisProgramZeroesBlocks) { EXPECT_TRUE(detail::release_zeroes()); }

TEST(Secret, BytesCompareInConstantTimeAndClone) {
  SecretBytes a = SecretBytes::from_string("key material");
  SecretBytes b = a.clone();
  EXPECT_TRUE(a == b);
  b[0] ^= 1;
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.view(), "key material");
}

// Only `uninitialized` and `resize_uninitialized` leave bytes unset: a size
// given anywhere else gives zeros, also where the buffer held a secret
// before.
TEST(Secret, BytesOfAGivenSizeAreZeroUnlessAskedUnset) {
  constexpr std::size_t kSize = 4096;
  SecretBytes b(kSize);
  for (std::size_t i = 0; i < kSize; ++i) ASSERT_EQ(b[i], 0) << i;
  std::memset(b.data(), 0xAB, kSize);
  b.resize(0);
  b.resize(kSize);  // within the capacity, over the earlier content
  for (std::size_t i = 0; i < kSize; ++i) ASSERT_EQ(b[i], 0) << i;

  std::memset(b.data(), 0xAB, kSize);
  b.resize(16);
  b.zero_spare_capacity();
  b.resize_uninitialized(kSize);  // the spare bytes were wiped, not just given up
  for (std::size_t i = 16; i < kSize; ++i) ASSERT_EQ(b[i], 0) << i;

  SecretBytes unset = SecretBytes::uninitialized(kSize);
  EXPECT_EQ(unset.size(), kSize);
  EXPECT_GE(unset.capacity(), kSize);
  EXPECT_TRUE(SecretBytes::uninitialized(0).empty());
}

}  // namespace
}  // namespace base
