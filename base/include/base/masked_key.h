// Keys held in memory for a long time.
//
// A `MaskedKey` keeps the key XORed with one random mask byte, drawn once
// when it is built (all 256 values occur, zero included). The plain key never
// sits in the holder; it exists only in the copies that `unmask` hands out.
#pragma once

#include <cstdint>
#include <span>

#include "base/secret.h"

namespace base {

// A new buffer whose byte i is bytes[i] XOR mask; masks and unmasks alike.
SecretBytes unmask_key_bytes(std::span<const std::uint8_t> bytes, std::uint8_t mask);

class MaskedKey {
 public:
  // Masks `key` with a fresh random mask byte.
  explicit MaskedKey(std::span<const std::uint8_t> key);
  MaskedKey(std::span<const std::uint8_t> key, std::uint8_t mask);

  // A fresh copy of the plain key; the caller releases it after use.
  SecretBytes unmask() const { return unmask_key_bytes(masked_.span(), mask_); }
  std::uint8_t mask() const { return mask_; }
  std::span<const std::uint8_t> masked_bytes() const { return masked_.span(); }

 private:
  SecretBytes masked_;
  std::uint8_t mask_;
};

}  // namespace base
