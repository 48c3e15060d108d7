// Blowfish, with the expensive key schedule of bcrypt ("eksblowfish") that
// bcrypt_pbkdf is built on. OpenSSL's Blowfish offers only the standard key
// schedule, so the cipher is ours; the standard schedule is `set_key`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kivo::ssh {

struct BlowfishState {
  std::uint32_t p[18];
  std::uint32_t s[4][256];
};

// The initial state: the digits of pi (blowfish_tables.cc).
extern const BlowfishState kBlowfishInitialState;

// A Blowfish state that zeroes itself when it goes away (it is key material).
class Blowfish {
 public:
  // The initial state of the tables.
  Blowfish();
  ~Blowfish();
  Blowfish(const Blowfish&) = delete;
  Blowfish& operator=(const Blowfish&) = delete;

  // The standard key schedule from the initial state.
  static void set_key(Blowfish& bf, std::span<const std::uint8_t> key);

  // Mixes `key` into the P-array and then re-encrypts the tables, each block
  // first XORed with the next words of `data` read cyclically (bcrypt's
  // expandstate). With empty `data` it is the standard schedule's step.
  void expand(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key);
  void expand0(std::span<const std::uint8_t> key) { expand({}, key); }

  // Encrypts one block given as its two big-endian halves.
  void encrypt(std::uint32_t& left, std::uint32_t& right) const;

 private:
  std::uint32_t f(std::uint32_t x) const;
  BlowfishState state_;
};

// The next 32-bit big-endian word of `data`, read cyclically from `*pos`.
std::uint32_t stream_to_word(std::span<const std::uint8_t> data, std::size_t* pos);

}  // namespace kivo::ssh
