#include <argon2.h>

#include <algorithm>

#include "crypto.h"
#include "ostrel/openpgp/packet.h"

namespace ostrel::openpgp {

namespace {

constexpr std::size_t kS2kBlock = 65536;

// Simple, salted and iterated S2K: as many hash contexts as the key needs,
// the i-th one preloaded with i zero octets.
Result<base::SecretBytes> hashed_s2k(const S2k& s2k, std::span<const std::uint8_t> passphrase, std::size_t key_size) {
  std::size_t dsize = digest_size(s2k.hash);
  if (dsize == 0) return base::fail("Unsupported S2K hash algorithm " + hash_algorithm_name(s2k.hash));
  base::SecretBytes input;
  if (s2k.type != S2k::Type::Simple) input.append(s2k.salt);
  input.append(passphrase);
  std::uint64_t total = input.size();
  if (s2k.type == S2k::Type::Iterated) total = std::max<std::uint64_t>(s2k.decoded_count(), input.size());
  // The hashed bytes are the input repeated: they go to the hash in blocks
  // of whole repetitions (some 64 KiB), not one short input at a time.
  base::SecretBytes block;
  if (!input.empty()) {
    std::uint64_t wanted = std::min<std::uint64_t>(total, kS2kBlock);
    std::size_t reps = std::size_t(std::max<std::uint64_t>(1, (wanted + input.size() - 1) / input.size()));
    block = base::SecretBytes(reps * input.size());
    for (std::size_t r = 0; r < reps; ++r)
      std::copy(input.span().begin(), input.span().end(), block.data() + r * input.size());
  }
  base::SecretBytes out;
  for (std::size_t i = 0; out.size() < key_size; ++i) {
    auto h = KIVO_TRY(Hasher::create(s2k.hash));
    static const std::uint8_t zeros[64] = {};
    for (std::size_t z = i; z > 0;) {
      std::size_t n = std::min<std::size_t>(z, sizeof zeros);
      h.update(std::span(zeros, n));
      z -= n;
    }
    std::uint64_t left = block.empty() ? 0 : total;
    while (left > 0) {
      std::size_t n = std::size_t(std::min<std::uint64_t>(left, block.size()));
      h.update(block.span().first(n));
      left -= n;
    }
    Bytes d = h.finish();
    out.append(d);
    base::secure_zero(d.data(), d.size());
  }
  out.resize(key_size);
  return out;
}

Result<base::SecretBytes> argon2_s2k(const S2k& s2k, std::span<const std::uint8_t> passphrase, std::size_t key_size) {
  // Parameter ranges of the Argon2 S2K: at least one pass and one lane, and
  // 2^m KiB of memory with 8 * p <= 2^m <= 2^31.
  if (s2k.t == 0) return base::fail("Invalid Argon2 parameters: zero passes");
  if (s2k.p == 0) return base::fail("Invalid Argon2 parameters: zero parallelism");
  unsigned min_m = 3;
  while ((1u << (min_m - 3)) < s2k.p) ++min_m;
  if (s2k.m < min_m || s2k.m > 31) return base::fail("Invalid Argon2 parameters: memory exponent " + std::to_string(s2k.m));
  if (s2k.salt.size() != 16) return base::fail("Invalid Argon2 salt");
  base::SecretBytes out(key_size);
  int rc = argon2id_hash_raw(s2k.t, std::uint32_t(1) << s2k.m, s2k.p, passphrase.data(), passphrase.size(),
                             s2k.salt.data(), s2k.salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return base::fail(std::string("Argon2 failed: ") + argon2_error_message(rc));
  return out;
}

}  // namespace

Result<base::SecretBytes> derive_s2k_key(const S2k& s2k, std::span<const std::uint8_t> passphrase, std::size_t key_size) {
  switch (s2k.type) {
    case S2k::Type::Simple:
    case S2k::Type::Salted:
    case S2k::Type::Iterated: return hashed_s2k(s2k, passphrase, key_size);
    case S2k::Type::Argon2: return argon2_s2k(s2k, passphrase, key_size);
    case S2k::Type::Gnu: return base::fail("GNU S2K extension holds no secret key material");
    default: return base::fail("Unsupported S2K type " + std::to_string(int(s2k.type)));
  }
}

}  // namespace ostrel::openpgp
