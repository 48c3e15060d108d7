/*
 * Implements the Blowfish block cipher and the key schedule that bcrypt repeats. expand XORs the
 * key into the P-array, then replaces P-array and S-boxes pair by pair with the output of encrypt,
 * which already runs on the entries replaced so far, so the order of steps fixes the result.
 */
#include "ssh/blowfish.h"

#include "base/secret.h"

namespace kivo::ssh {

std::uint32_t stream_to_word(std::span<const std::uint8_t> data, std::size_t* pos) {
  std::uint32_t word = 0;
  for (int i = 0; i < 4; ++i) {
    // `data` must not be empty, which expand checks first. With 5 bytes and `*pos` at 4, the word
    // takes bytes 4, 0, 1, 2 and leaves `*pos` at 3.
    if (*pos >= data.size()) *pos = 0;
    word = (word << 8) | data[*pos];
    ++*pos;
  }
  return word;
}

Blowfish::Blowfish() : state_(kBlowfishInitialState) {}

Blowfish::~Blowfish() { base::secure_zero(&state_, sizeof(state_)); }

void Blowfish::set_key(Blowfish& bf, std::span<const std::uint8_t> key) {
  bf.state_ = kBlowfishInitialState;
  bf.expand0(key);
}

std::uint32_t Blowfish::f(std::uint32_t x) const {
  const auto& s = state_.s;
  return ((s[0][x >> 24] + s[1][(x >> 16) & 0xff]) ^ s[2][(x >> 8) & 0xff]) + s[3][x & 0xff];
}

void Blowfish::encrypt(std::uint32_t& left, std::uint32_t& right) const {
  std::uint32_t l = left;
  std::uint32_t r = right;
  for (int i = 0; i < 16; i += 2) {
    l ^= state_.p[i];
    r ^= f(l);
    r ^= state_.p[i + 1];
    l ^= f(r);
  }
  // The loop does two rounds a pass without swapping the halves, so they cross over here.
  left = r ^ state_.p[17];
  right = l ^ state_.p[16];
}

void Blowfish::expand(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key) {
  std::size_t key_pos = 0;
  if (!key.empty()) {
    for (auto& word : state_.p) word ^= stream_to_word(key, &key_pos);
  }
  std::size_t data_pos = 0;
  // Both halves carry over between calls of `next`, chaining all 521 blocks.
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  auto next = [&](std::uint32_t& a, std::uint32_t& b) {
    if (!data.empty()) {
      left ^= stream_to_word(data, &data_pos);
      right ^= stream_to_word(data, &data_pos);
    }
    encrypt(left, right);
    a = left;
    b = right;
  };
  for (int i = 0; i < 18; i += 2) next(state_.p[i], state_.p[i + 1]);
  for (auto& box : state_.s) {
    for (int i = 0; i < 256; i += 2) next(box[i], box[i + 1]);
  }
}

}  // namespace kivo::ssh
