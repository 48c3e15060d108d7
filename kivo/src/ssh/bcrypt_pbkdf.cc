/*
 * Derives key bytes from a passphrase and a salt at a cost set by the number of rounds.
 * bcrypt_pbkdf digests the passphrase once with SHA-512, then makes 32-byte blocks, one per
 * counter value, each the XOR of a chain of bcrypt_hash results. The bytes of a block are spread
 * across the whole key instead of being laid side by side. Intermediate digests and blocks sit in
 * Wiped buffers or SecretBytes.
 */
#include "kivo/ssh/bcrypt_pbkdf.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "base/encoding.h"
#include "ssh/blowfish.h"

namespace kivo::ssh {

namespace {

constexpr std::size_t kHashSize = 32;
constexpr std::string_view kMagic = "OxychromaticBlowfishSwatDynamite";

using Digest = std::array<std::uint8_t, SHA512_DIGEST_LENGTH>;

// Wipes a fixed buffer when it goes out of scope.
template <class T>
struct Wiped {
  T value{};
  // This clears just the bytes inside the object, so T has to be a plain array as here, not a
  // container with heap storage.
  ~Wiped() { base::secure_zero(&value, sizeof(value)); }
};

void sha512(std::span<const std::uint8_t> data, Digest& out) { SHA512(data.data(), data.size(), out.data()); }

// One bcrypt hash of the two digests: the expensive schedule keyed with
// both, then the magic text encrypted 64 times, written little-endian.
void bcrypt_hash(const Digest& pass, const Digest& salt, std::array<std::uint8_t, kHashSize>& out) {
  Blowfish bf;
  bf.expand(salt, pass);
  for (int i = 0; i < 64; ++i) {
    bf.expand0(salt);
    bf.expand0(pass);
  }
  Wiped<std::array<std::uint32_t, kHashSize / 4>> words;
  auto magic = base::as_bytes(kMagic);
  std::size_t pos = 0;
  for (auto& w : words.value) w = stream_to_word(magic, &pos);
  for (int round = 0; round < 64; ++round) {
    for (std::size_t i = 0; i < words.value.size(); i += 2) bf.encrypt(words.value[i], words.value[i + 1]);
  }
  for (std::size_t i = 0; i < words.value.size(); ++i) {
    std::uint32_t w = words.value[i];
    out[4 * i] = static_cast<std::uint8_t>(w);
    out[4 * i + 1] = static_cast<std::uint8_t>(w >> 8);
    out[4 * i + 2] = static_cast<std::uint8_t>(w >> 16);
    out[4 * i + 3] = static_cast<std::uint8_t>(w >> 24);
  }
}

}  // namespace

base::Result<base::SecretBytes> bcrypt_pbkdf(std::span<const std::uint8_t> passphrase,
                                             std::span<const std::uint8_t> salt, std::uint32_t rounds,
                                             std::size_t key_length) {
  if (rounds == 0 || passphrase.empty() || salt.empty() || salt.size() > (1u << 20) || key_length == 0 ||
      key_length > kHashSize * kHashSize) {
    return base::fail("Invalid bcrypt_pbkdf parameters");
  }
  // The rounds come from the key's clear header, which whoever wrote the key
  // chose: without a bound one key could keep a processor busy for days.
  if (rounds > kMaxRounds) {
    return base::fail(fmt::format("bcrypt_pbkdf rounds {} over the limit of {}", rounds, kMaxRounds));
  }
  // With 48 bytes wanted, stride is 2 and amount is 24: block 1 fills offsets 0, 2 and so on to
  // 46, and block 2 fills 1, 3 and so on to 47.
  const std::size_t stride = (key_length + kHashSize - 1) / kHashSize;
  std::size_t amount = (key_length + stride - 1) / stride;

  Wiped<Digest> pass_digest;
  sha512(passphrase, pass_digest.value);
  base::SecretBytes key(key_length);
  base::SecretBytes counted_salt(salt);
  counted_salt.resize(salt.size() + 4);

  Wiped<Digest> salt_digest;
  Wiped<std::array<std::uint8_t, kHashSize>> block;
  Wiped<std::array<std::uint8_t, kHashSize>> sum;
  std::size_t remaining = key_length;
  for (std::uint32_t count = 1; remaining > 0; ++count) {
    counted_salt[salt.size()] = static_cast<std::uint8_t>(count >> 24);
    counted_salt[salt.size() + 1] = static_cast<std::uint8_t>(count >> 16);
    counted_salt[salt.size() + 2] = static_cast<std::uint8_t>(count >> 8);
    counted_salt[salt.size() + 3] = static_cast<std::uint8_t>(count);
    sha512(counted_salt.span(), salt_digest.value);
    bcrypt_hash(pass_digest.value, salt_digest.value, block.value);
    sum.value = block.value;
    for (std::uint32_t round = 1; round < rounds; ++round) {
      // Later rounds hash the previous block in place of the salt, so they have to run one after
      // another. With `rounds` at 1 the sum is the first block alone.
      sha512(block.value, salt_digest.value);
      bcrypt_hash(pass_digest.value, salt_digest.value, block.value);
      for (std::size_t i = 0; i < kHashSize; ++i) sum.value[i] ^= block.value[i];
    }
    amount = std::min(amount, remaining);
    std::size_t i = 0;
    for (; i < amount; ++i) {
      std::size_t dest = i * stride + (count - 1);
      // Later blocks can be a byte short: for 97 bytes, stride is 4 and amount 25, and block 2
      // stops at i = 24, whose offset would be 97. `remaining` then drops by the 24 bytes stored,
      // from 72 to 48.
      if (dest >= key_length) break;
      key[dest] = sum.value[i];
    }
    remaining -= i;
  }
  return key;
}

}  // namespace kivo::ssh
