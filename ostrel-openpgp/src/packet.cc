/*
 * Turns OpenPGP packets into structures and back: packet framing, S2K specifiers, public and
 * secret keys, and signatures with their subpackets. Readers walk a Cursor whose failed reads
 * return early through KIVO_TRY, and one shared framing routine serves the three packet readers
 * through callbacks. Keys and signatures keep their original bytes beside the parsed fields,
 * because fingerprints and signature hashes depend on the exact encoding. Code that changes those
 * fields must therefore call serialize on a public key, or encode_hashed on a signature, before
 * hashing or writing it. The set of verified signatures is the one piece of shared mutable state
 * and has its own mutex.
 */
#include "ostrel/openpgp/packet.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "base/encoding.h"
#include "crypto.h"
#include "cursor.h"

namespace ostrel::openpgp {

namespace {

std::unexpected<base::Error> malformed(std::string what) {
  return std::unexpected(base::Error("Malformed packet: " + what));
}

}  // namespace

// ---- framing --------------------------------------------------------------

namespace {

// Walks the packets of `data`: `begin(tag)`, then `chunk(offset, size)` for
// each piece of the body in order (one unless it comes in partial chunks),
// then `end()`.
template <class Begin, class Chunk, class End>
Result<void> frame_packets(std::span<const std::uint8_t> data, Begin&& begin, Chunk&& chunk, End&& end) {
  // Callbacks run while the data is still being checked, so begin or chunk may have fired for a
  // packet that later proves malformed. Callers must discard what they gathered when this returns
  // an error.
  Cursor c(data);
  while (!c.empty()) {
    std::uint8_t first = KIVO_TRY(c.u8("packet header"));
    if ((first & 0x80) == 0) return malformed("invalid packet header");
    // Bit 0x40 selects the new format, with a six-bit tag. The old format has a four-bit tag and a
    // two-bit length type: 0x99 gives tag 6 with a two-octet length.
    if (first & 0x40) {
      // New format: length octets, possibly partial.
      std::uint8_t tag = first & 0x3F;
      begin(tag);
      bool more = true;
      bool partial_seen = false;
      while (more) {
        std::uint8_t o = KIVO_TRY(c.u8("packet length"));
        std::size_t len = 0;
        more = false;
        if (o < 192) {
          len = o;
        } else if (o < 224) {
          std::uint8_t o2 = KIVO_TRY(c.u8("packet length"));
          // Two octets cover 192 to 8383. For example 0xC3 0x28 is (195 - 192) * 256 + 40 + 192 =
          // 1000.
          len = ((std::size_t(o) - 192) << 8) + o2 + 192;
        } else if (o == 255) {
          len = KIVO_TRY(c.u32("packet length"));
        } else {
          // Octets 224 to 254 give a power of two and promise another length after this chunk:
          // 0xE9 has low bits 9, so 512 bytes, the smallest first chunk accepted. The body ends
          // with a chunk of ordinary length, which may be zero.
          len = std::size_t(1) << (o & 0x1F);
          if (!partial_seen && len < 512) return malformed("first partial body chunk shorter than 512 bytes");
          partial_seen = true;
          more = true;
        }
        std::size_t at = c.position();
        // The take both checks that the chunk lies within the data and moves past it; the callback
        // gets only offset and size, so each reader can copy, view or move the bytes.
        KIVO_TRY(c.take(len, "packet body"));
        chunk(at, len);
      }
      if (partial_seen) {
        // Partial lengths are valid only for the data packets.
        switch (tag) {
          case tag::kCompressedData:
          case tag::kSymmetricallyEncryptedData:
          case tag::kLiteralData:
          case tag::kSeipd:
            break;
          default:
            return malformed("partial body length on a packet of tag " + std::to_string(tag));
        }
      }
    } else {
      begin(std::uint8_t((first >> 2) & 0x0F));
      std::size_t len = 0;
      switch (first & 3) {
        case 0: len = KIVO_TRY(c.u8("packet length")); break;
        case 1: len = KIVO_TRY(c.u16("packet length")); break;
        case 2: len = KIVO_TRY(c.u32("packet length")); break;
        case 3: len = c.remaining(); break;  // indeterminate: to the end
      }
      std::size_t at = c.position();
      KIVO_TRY(c.take(len, "packet body"));
      chunk(at, len);
    }
    end();
  }
  return {};
}

}  // namespace

// Copies each body into its own buffer, joining partial chunks, so the result does not depend on
// data staying alive.
Result<std::vector<RawPacket>> read_packets(std::span<const std::uint8_t> data) {
  std::vector<RawPacket> out;
  RawPacket p;
  auto framed = frame_packets(
      data, [&](std::uint8_t tag) { p = RawPacket{tag, {}}; },
      [&](std::size_t at, std::size_t len) { put(p.body, data.subspan(at, len)); },
      [&] { out.push_back(std::move(p)); });
  if (!framed) return std::unexpected(framed.error());
  return out;
}

// Returns views into data without copying, so data must outlive them. A body split into chunks
// cannot be one view; then the whole result is an empty optional, which is distinct from an error
// and tells the caller to use another reader.
Result<std::optional<std::vector<PacketView>>> read_packet_views(std::span<const std::uint8_t> data) {
  std::vector<PacketView> out;
  bool chunked = false;
  std::size_t chunks = 0;
  auto framed = frame_packets(
      data,
      [&](std::uint8_t tag) {
        out.push_back(PacketView{tag, {}});
        chunks = 0;
      },
      [&](std::size_t at, std::size_t len) {
        if (chunks++ == 0) out.back().body = data.subspan(at, len);
        else chunked = true;
      },
      [] {});
  if (!framed) return std::unexpected(framed.error());
  if (chunked) return std::optional<std::vector<PacketView>>();
  return std::optional(std::move(out));
}

// Joins chunked bodies inside the caller's buffer and returns views into it. The buffer is
// changed, even when a later packet fails, so it can't be parsed again as packets once a body was
// joined.
Result<std::vector<PacketView>> read_packets_in_place(std::span<std::uint8_t> data) {
  std::vector<PacketView> out;
  std::size_t start = 0, size = 0, chunks = 0;
  auto framed = frame_packets(
      data,
      [&](std::uint8_t tag) {
        out.push_back(PacketView{tag, {}});
        chunks = 0;
        size = 0;
      },
      [&](std::size_t at, std::size_t len) {
        // The chunk moves down to follow the ones before it; the reader has
        // already passed every byte it overwrites.
        if (chunks++ == 0) start = at;
        else std::memmove(data.data() + start + size, data.data() + at, len);
        size += len;
      },
      [&] { out.back().body = std::span<const std::uint8_t>(data.data() + start, size); });
  if (!framed) return std::unexpected(framed.error());
  return out;
}

// Writes a new-format header with the shortest length form and never a partial one. The limit is
// checked before anything is appended, so out is untouched on failure.
Result<void> write_packet_header(Bytes& out, std::uint8_t t, std::uint64_t n) {
  if (n > kMaxPacketBodySize) {
    return base::fail("Packet body of " + std::to_string(n) + " bytes is over the " +
                      std::to_string(kMaxPacketBodySize) + "-byte limit");
  }
  out.push_back(std::uint8_t(0xC0 | t));
  if (n < 192) {
    out.push_back(std::uint8_t(n));
  } else if (n < 8384) {
    // Inverse of the two-octet form in frame_packets: 1000 becomes 808, or 0x328, written as 3 +
    // 192 = 0xC3 and then 0x28.
    std::size_t v = n - 192;
    out.push_back(std::uint8_t((v >> 8) + 192));
    out.push_back(std::uint8_t(v & 0xFF));
  } else {
    out.push_back(0xFF);
    put_u32(out, std::uint32_t(n));
  }
  return {};
}

// Has no result to return, so a body over the size limit surfaces through value() instead of as an
// error the caller can inspect. Callers needing that can use write_packet_header directly.
void write_packet(Bytes& out, std::uint8_t t, std::span<const std::uint8_t> body) {
  write_packet_header(out, t, body.size()).value();
  put(out, body);
}

// An MPI is a two-octet bit count followed by the number without leading zeros. The bytes 00 01 FF
// lose the first; 01 has seven leading zero bits, so the count is 2 * 8 - 7 = 9. Zero is written
// as a count of 0 and no bytes.
void write_mpi(Bytes& out, std::span<const std::uint8_t> value) {
  std::size_t i = 0;
  while (i < value.size() && value[i] == 0) ++i;
  auto v = value.subspan(i);
  std::size_t bits = 0;
  if (!v.empty()) {
    std::uint8_t top = v[0];
    int lead = 0;
    while (lead < 8 && !(top & (0x80 >> lead))) ++lead;
    bits = v.size() * 8 - lead;
  }
  put_u16(out, std::uint32_t(bits));
  put(out, v);
}

// An input of zeros only gives an empty result, matching how write_mpi treats zero.
Bytes strip_zeros(std::span<const std::uint8_t> value) {
  std::size_t i = 0;
  while (i < value.size() && value[i] == 0) ++i;
  return Bytes(value.begin() + i, value.end());
}

// ---- S2K ------------------------------------------------------------------

std::uint64_t S2k::decoded_count() const { return (16ull + (count & 15)) << ((count >> 4) + 6); }

// Writes the specifier alone, without the length octet that version 6 keys put before it. The
// field order must mirror parse_s2k.
Bytes S2k::write() const {
  Bytes out;
  out.push_back(std::uint8_t(type));
  switch (type) {
    case Type::Simple: out.push_back(hash); break;
    case Type::Salted: out.push_back(hash); put(out, salt); break;
    case Type::Iterated: out.push_back(hash); put(out, salt); out.push_back(count); break;
    case Type::Argon2: put(out, salt); out.push_back(t); out.push_back(p); out.push_back(m); break;
    case Type::Gnu:
      out.push_back(hash);
      out.insert(out.end(), {'G', 'N', 'U'});
      // The mode is stored without its offset of 100, so mode 1 is written as 101; parse_s2k
      // subtracts it again.
      out.push_back(std::uint8_t(100 + gnu_mode));
      if (gnu_mode == 2) {
        out.push_back(std::uint8_t(gnu_serial.size()));
        put(out, gnu_serial);
      }
      break;
    default: put(out, unknown); break;
  }
  return out;
}

namespace {

// Parses an S2K specifier. `known_size` is the specifier's length when the
// packet states it (version 6), which lets unknown types be skipped.
Result<S2k> parse_s2k(Cursor& c, std::optional<std::size_t> known_size) {
  // The start is kept because the cursor may be deep inside a packet, and the final check compares
  // only the bytes this specifier used.
  std::size_t start = c.position();
  S2k s;
  std::uint8_t type = KIVO_TRY(c.u8("S2K type"));
  s.type = S2k::Type(type);
  switch (type) {
    case 0: s.hash = KIVO_TRY(c.u8("S2K hash")); break;
    case 1:
      s.hash = KIVO_TRY(c.u8("S2K hash"));
      s.salt = KIVO_TRY(c.bytes(8, "S2K salt"));
      break;
    case 3:
      s.hash = KIVO_TRY(c.u8("S2K hash"));
      s.salt = KIVO_TRY(c.bytes(8, "S2K salt"));
      s.count = KIVO_TRY(c.u8("S2K count"));
      break;
    case 4:
      s.salt = KIVO_TRY(c.bytes(16, "Argon2 salt"));
      s.t = KIVO_TRY(c.u8("Argon2 passes"));
      s.p = KIVO_TRY(c.u8("Argon2 parallelism"));
      s.m = KIVO_TRY(c.u8("Argon2 memory"));
      break;
    case 101: {
      s.hash = KIVO_TRY(c.u8("S2K hash"));
      auto magic = KIVO_TRY(c.take(3, "GNU S2K"));
      if (magic[0] != 'G' || magic[1] != 'N' || magic[2] != 'U') return malformed("unknown S2K extension");
      std::uint8_t mode = KIVO_TRY(c.u8("GNU S2K mode"));
      if (mode < 101) return malformed("unknown GNU S2K mode");
      s.gnu_mode = std::uint8_t(mode - 100);
      // Mode 2 carries a card serial with its own length octet, while mode 1 has no further data.
      if (s.gnu_mode == 2) {
        std::uint8_t n = KIVO_TRY(c.u8("card serial length"));
        s.gnu_serial = KIVO_TRY(c.bytes(n, "card serial"));
      } else if (s.gnu_mode != 1) {
        return malformed("unknown GNU S2K mode");
      }
      break;
    }
    default:
      // Without a stated length there is no way to tell where an unknown specifier ends, so it is
      // refused. The length includes the type octet already read, hence the minus one.
      if (!known_size || *known_size < 1) return malformed("unknown S2K type " + std::to_string(type));
      s.unknown = KIVO_TRY(c.bytes(*known_size - 1, "S2K specifier"));
      break;
  }
  // Also catches a known type whose stated length disagrees with its fields, which would shift the
  // IV that follows.
  if (known_size && c.position() - start != *known_size) return malformed("S2K specifier length mismatch");
  return s;
}

// Zero stands for an unknown mode, and the secret key parser turns it into an error before reading
// an IV.
std::size_t aead_nonce_size(std::uint8_t mode) {
  switch (mode) {
    case aead::kEax: return 16;
    case aead::kOcb: return 15;
    case aead::kGcm: return 12;
    default: return 0;
  }
}

// Lengths 0 and 0xFF are reserved by the standard. An unfamiliar OID is accepted here and kept as
// bytes, so the curve still round-trips.
Result<Curve> parse_oid(Cursor& c) {
  std::uint8_t n = KIVO_TRY(c.u8("curve OID length"));
  if (n == 0 || n == 0xFF) return malformed("reserved curve OID length");
  Curve curve;
  curve.oid = KIVO_TRY(c.bytes(n, "curve OID"));
  return curve;
}

}  // namespace

// The consumed count is set even when parsing fails, so it is meaningful only together with a
// successful result.
Result<S2k> read_s2k(std::span<const std::uint8_t> data, std::optional<std::size_t> known_size, std::size_t& consumed) {
  Cursor c(data);
  auto s = parse_s2k(c, known_size);
  consumed = c.position();
  return s;
}

// ---- verified signatures --------------------------------------------------

// A key carries a few self-signatures; the bound only keeps a key that is
// changed and checked over and over from growing without end.
constexpr std::size_t kMaxVerifiedSignatures = 1024;

// Lives behind a shared pointer, so copies of a VerifiedSignatures object see and extend the same
// set. Both members must be touched only with the mutex held.
struct VerifiedSignatures::Record {
  // Being transparent, the order lets contains look up a span directly, without building a Bytes
  // object for the search.
  struct Order {
    using is_transparent = void;
    bool operator()(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
  };
  std::mutex mutex;
  std::set<Bytes, Order> checks;
};

VerifiedSignatures::VerifiedSignatures() : record_(std::make_shared<Record>()) {}

bool VerifiedSignatures::contains(std::span<const std::uint8_t> check) const {
  std::lock_guard lock(record_->mutex);
  return record_->checks.contains(check);
}

// Const because it changes the shared record and not the handle. When the set is full a new check
// is dropped without notice, and contains keeps answering false for it, so the cost is repeated
// work and not a wrong answer.
void VerifiedSignatures::add(Bytes check) const {
  std::lock_guard lock(record_->mutex);
  if (record_->checks.size() < kMaxVerifiedSignatures) record_->checks.insert(std::move(check));
}

// ---- public keys ----------------------------------------------------------

Result<PublicKeyPacket> PublicKeyPacket::parse(std::span<const std::uint8_t> body, std::size_t& consumed) {
  Cursor c(body);
  PublicKeyPacket k;
  k.version = KIVO_TRY(c.u8("key version"));
  if (k.version != 4 && k.version != 6) return malformed("unsupported key version " + std::to_string(k.version));
  k.created = KIVO_TRY(c.u32("key creation time"));
  k.algorithm = KIVO_TRY(c.u8("key algorithm"));
  std::optional<std::size_t> material_size;
  // Only version 6 states the size of its key material, which lets an unknown algorithm be skipped
  // exactly. In version 4 an unknown algorithm takes the rest of the body.
  if (k.version == 6) material_size = KIVO_TRY(c.u32("key material length"));
  std::size_t material_start = c.position();
  if (material_size && *material_size > c.remaining()) return malformed("truncated key material");
  switch (k.algorithm) {
    case pk::kRsaEncryptSign:
    case pk::kRsaEncrypt:
    case pk::kRsaSign:
      for (int i = 0; i < 2; ++i) k.mpis.push_back(KIVO_TRY(c.mpi("RSA public key")));
      break;
    case pk::kElgamalEncrypt:
    case pk::kElgamalEncryptSign:
      for (int i = 0; i < 3; ++i) k.mpis.push_back(KIVO_TRY(c.mpi("Elgamal public key")));
      break;
    case pk::kDsa:
      for (int i = 0; i < 4; ++i) k.mpis.push_back(KIVO_TRY(c.mpi("DSA public key")));
      break;
    case pk::kEcdsa:
    case pk::kEdDsaLegacy:
      k.curve = KIVO_TRY(parse_oid(c));
      k.mpis.push_back(KIVO_TRY(c.mpi("EC point")));
      break;
    case pk::kEcdh: {
      k.curve = KIVO_TRY(parse_oid(c));
      k.mpis.push_back(KIVO_TRY(c.mpi("EC point")));
      std::uint8_t n = KIVO_TRY(c.u8("KDF parameters length"));
      // The shortest valid parameters are three octets, and 0xFF is reserved.
      if (n < 3 || n == 0xFF) return malformed("invalid KDF parameters");
      k.kdf = KIVO_TRY(c.bytes(n, "KDF parameters"));
      break;
    }
    case pk::kX25519: k.native = KIVO_TRY(c.bytes(32, "X25519 public key")); break;
    case pk::kX448: k.native = KIVO_TRY(c.bytes(56, "X448 public key")); break;
    case pk::kEd25519: k.native = KIVO_TRY(c.bytes(32, "Ed25519 public key")); break;
    case pk::kEd448: k.native = KIVO_TRY(c.bytes(57, "Ed448 public key")); break;
    default:
      k.unknown_algorithm = true;
      k.opaque = KIVO_TRY(c.bytes(material_size ? *material_size : c.remaining(), "key material"));
      break;
  }
  // Known algorithms read by their own layout, so this check rejects a version 6 key whose fields
  // stop short of, or run past, the stated size.
  if (material_size && c.position() - material_start != *material_size) return malformed("key material length mismatch");
  consumed = c.position();
  // Keeps the bytes as received, since the fingerprint is taken over them; rebuilding from the
  // fields could change an MPI with leading zeros and so the key's identity. The tail of a secret
  // key body is left out.
  k.raw.assign(body.begin(), body.begin() + consumed);
  return k;
}

// Rebuilds raw from the fields. Call it after filling or changing them, because hash_prefix,
// fingerprint and SecretKeyPacket::write read raw only.
void PublicKeyPacket::serialize() {
  Bytes m;
  if (unknown_algorithm) {
    put(m, opaque);
  } else {
    // Non-EC keys have no OID, and the other lists are empty where an algorithm does not use them,
    // so one sequence serves the known algorithms.
    if (!curve.oid.empty()) {
      m.push_back(std::uint8_t(curve.oid.size()));
      put(m, curve.oid);
    }
    for (const auto& v : mpis) write_mpi(m, v);
    if (algorithm == pk::kEcdh) {
      m.push_back(std::uint8_t(kdf.size()));
      put(m, kdf);
    }
    put(m, native);
  }
  raw.clear();
  raw.push_back(version);
  put_u32(raw, created);
  raw.push_back(algorithm);
  if (version == 6) put_u32(raw, std::uint32_t(m.size()));
  put(raw, m);
}

// Frames the key as hashed for fingerprints: version 4 has 0x99 and a two-octet length, version 6
// has 0x9B and a four-octet length. The differing first octet keeps the two forms apart.
void PublicKeyPacket::hash_prefix(Bytes& out) const {
  if (version == 6) {
    out.push_back(0x9B);
    put_u32(out, std::uint32_t(raw.size()));
  } else {
    out.push_back(0x99);
    put_u16(out, std::uint32_t(raw.size()));
  }
  put(out, raw);
}

Fingerprint PublicKeyPacket::fingerprint() const {
  Bytes material;
  hash_prefix(material);
  Fingerprint fp;
  fp.version = version;
  // SHA-1 gives 20 bytes for version 4, SHA2-256 gives 32 for version 6. If the digest fails the
  // bytes are empty, so an empty fingerprint means failure.
  fp.bytes = digest(version == 6 ? hash::kSha256 : hash::kSha1, material).value_or(Bytes{});
  return fp;
}

KeyId PublicKeyPacket::key_id() const { return fingerprint().key_id(); }

std::size_t PublicKeyPacket::rsa_bits() const {
  if (mpis.empty() || mpis[0].empty()) return 0;
  const Bytes& n = mpis[0];
  // Count whole 64-bit words, then subtract the leading zero bits of the top one.
  std::size_t words = (n.size() + 7) / 8;
  // The top word may be partial. For the modulus bytes 01 00 01, words is 1 and top_bytes 3; the
  // top value 0x010001 has 47 leading zeros in 64 bits, giving 17 bits.
  std::size_t top_bytes = n.size() - (words - 1) * 8;
  std::uint64_t top = 0;
  for (std::size_t i = 0; i < top_bytes; ++i) top = (top << 8) | n[i];
  int lz = 0;
  while (lz < 64 && !(top & (1ull << (63 - lz)))) ++lz;
  return words * 64 - std::size_t(lz);
}

// ---- secret keys ----------------------------------------------------------

SecretKeyMaterial SecretKeyMaterial::clone() const {
  SecretKeyMaterial m;
  for (const auto& v : mpis) m.mpis.push_back(v.clone());
  m.native = native.clone();
  return m;
}

// The data must hold exactly the unprotected material, so a caller cuts off any checksum first.
// The public key's algorithm decides the layout: four MPIs for RSA, one for the older
// single-secret algorithms, or a fixed-size native string.
Result<SecretKeyMaterial> parse_secret_material(const PublicKeyPacket& pub, std::span<const std::uint8_t> data) {
  Cursor c(data);
  SecretKeyMaterial m;
  auto take_mpis = [&](int n) -> Result<void> {
    for (int i = 0; i < n; ++i) {
      auto v = KIVO_TRY(c.mpi("secret key material"));
      m.mpis.push_back(base::SecretBytes(v));
      // The cursor returned its own copy of the number; it is wiped once the SecretBytes holds it,
      // so no plain copy remains in freed memory.
      base::secure_zero(v.data(), v.size());
    }
    return {};
  };
  auto take_native = [&](std::size_t n) -> Result<void> {
    auto v = KIVO_TRY(c.take(n, "secret key material"));
    m.native = base::SecretBytes(v);
    return {};
  };
  switch (pub.algorithm) {
    case pk::kRsaEncryptSign:
    case pk::kRsaEncrypt:
    case pk::kRsaSign: if (auto r_ = take_mpis(4); !r_) return std::unexpected(r_.error()); break;
    case pk::kElgamalEncrypt:
    case pk::kElgamalEncryptSign:
    case pk::kDsa:
    case pk::kEcdsa:
    case pk::kEdDsaLegacy:
    case pk::kEcdh: if (auto r_ = take_mpis(1); !r_) return std::unexpected(r_.error()); break;
    case pk::kX25519: if (auto r_ = take_native(32); !r_) return std::unexpected(r_.error()); break;
    case pk::kX448: if (auto r_ = take_native(56); !r_) return std::unexpected(r_.error()); break;
    case pk::kEd25519: if (auto r_ = take_native(32); !r_) return std::unexpected(r_.error()); break;
    case pk::kEd448: if (auto r_ = take_native(57); !r_) return std::unexpected(r_.error()); break;
    default: return malformed("secret key material of an unknown algorithm");
  }
  if (!c.empty()) return malformed("trailing bytes after secret key material");
  return m;
}

// Parsing fills either the MPIs or the native string, so writing both in turn gives the right
// layout without looking at the algorithm. The result is plain secret data, which the caller
// should wipe after use.
Bytes write_secret_material(const PublicKeyPacket& pub, const SecretKeyMaterial& material) {
  Bytes out;
  for (const auto& v : material.mpis) write_mpi(out, v.span());
  (void)pub;
  put(out, material.native.span());
  return out;
}

namespace {

// The sum wraps at 65536: 300 bytes of 0xFF add up to 76500, which leaves 10964. It detects damage
// only and gives no protection against deliberate change.
std::uint16_t checksum16(std::span<const std::uint8_t> data) {
  std::uint32_t sum = 0;
  for (auto b : data) sum += b;
  return std::uint16_t(sum & 0xFFFF);
}

}  // namespace

// Ends with either material set, for an unprotected key, or protection.encrypted filled for later
// unlocking. The public part is parsed first because its length and algorithm decide where and how
// the secret part is read.
Result<SecretKeyPacket> SecretKeyPacket::parse(std::span<const std::uint8_t> body) {
  SecretKeyPacket k;
  std::size_t consumed = 0;
  k.pub = KIVO_TRY(PublicKeyPacket::parse(body, consumed));
  Cursor c(body.subspan(consumed));
  auto& pr = k.protection;
  pr.usage = KIVO_TRY(c.u8("S2K usage"));
  if (k.pub.version == 6) {
    if (pr.usage == 0) {
      // Version 6 has no checksum after unprotected material, so the whole rest is the material.
      k.material = KIVO_TRY(parse_secret_material(k.pub, c.rest()));
      return k;
    }
    if (pr.usage != 253 && pr.usage != 254) return malformed("invalid S2K usage for a version 6 key");
    std::uint8_t count = KIVO_TRY(c.u8("secret key parameters length"));
    // The count covers the octets from the cipher to the end of the IV. With usage 253, GCM and an
    // iterated S2K that is 1 + 1 + 1 + 11 + 12 = 26.
    std::size_t start = c.position();
    pr.symmetric = KIVO_TRY(c.u8("symmetric algorithm"));
    if (pr.usage == 253) pr.aead_mode = KIVO_TRY(c.u8("AEAD mode"));
    std::uint8_t s2k_len = KIVO_TRY(c.u8("S2K specifier length"));
    pr.s2k = KIVO_TRY(parse_s2k(c, s2k_len));
    std::size_t iv_len = 0;
    // A GNU dummy stands in for an absent secret, so there is no IV and the length stays 0.
    if (!pr.s2k.is_gnu_dummy()) {
      iv_len = pr.usage == 253 ? aead_nonce_size(pr.aead_mode) : cipher_block_size(pr.symmetric);
      if (iv_len == 0) return malformed("unknown cipher or AEAD mode");
    }
    pr.iv = KIVO_TRY(c.bytes(iv_len, "IV"));
    if (c.position() - start != count) return malformed("secret key parameters length mismatch");
    pr.encrypted.assign(c.rest().begin(), c.rest().end());
    return k;
  }
  switch (pr.usage) {
    case 0: {
      if (c.remaining() < 2) return malformed("truncated secret key checksum");
      // Version 4 unprotected material is followed by a two-octet big-endian checksum. It is
      // verified before parsing, so damaged numbers are reported as a checksum mismatch.
      auto data = c.rest().first(c.remaining() - 2);
      auto sum = c.rest().last(2);
      if (checksum16(data) != ((sum[0] << 8) | sum[1])) return malformed("secret key checksum mismatch");
      k.material = KIVO_TRY(parse_secret_material(k.pub, data));
      return k;
    }
    case 253:
    case 254:
    case 255: {
      pr.symmetric = KIVO_TRY(c.u8("symmetric algorithm"));
      if (pr.usage == 253) pr.aead_mode = KIVO_TRY(c.u8("AEAD mode"));
      pr.s2k = KIVO_TRY(parse_s2k(c, std::nullopt));
      // GNU specifiers have no IV. Leftover bytes are kept so that write can reproduce them.
      if (pr.s2k.is_gnu_dummy() || (pr.s2k.type == S2k::Type::Gnu)) {
        pr.encrypted.assign(c.rest().begin(), c.rest().end());
        return k;
      }
      std::size_t iv_len = pr.usage == 253 ? aead_nonce_size(pr.aead_mode) : cipher_block_size(pr.symmetric);
      if (iv_len == 0) return malformed("unknown cipher or AEAD mode");
      pr.iv = KIVO_TRY(c.bytes(iv_len, "IV"));
      pr.encrypted.assign(c.rest().begin(), c.rest().end());
      return k;
    }
    default: {
      // Legacy: the usage octet is the cipher, the key is the MD5 of the passphrase.
      pr.symmetric = pr.usage;
      pr.s2k.type = S2k::Type::Simple;
      pr.s2k.hash = hash::kMd5;
      std::size_t iv_len = cipher_block_size(pr.symmetric);
      if (iv_len == 0) return malformed("unknown cipher");
      pr.iv = KIVO_TRY(c.bytes(iv_len, "IV"));
      pr.encrypted.assign(c.rest().begin(), c.rest().end());
      return k;
    }
  }
}

// When material is set the key is written unprotected with usage 0, whatever protection says. To
// write a locked key, material must be empty and protection complete.
Bytes SecretKeyPacket::write() const {
  Bytes out = pub.raw;
  if (material) {
    out.push_back(0);
    Bytes m = write_secret_material(pub, *material);
    put(out, m);
    if (pub.version != 6) put_u16(out, checksum16(m));
    // Wipes the temporary copy of the secret; the returned buffer still contains it and is the
    // caller's to protect.
    base::secure_zero(m.data(), m.size());
    return out;
  }
  const auto& pr = protection;
  out.push_back(pr.usage);
  if (pub.version == 6) {
    // The version 6 parameters are collected first because their total length goes in front of
    // them as a single octet, as does the S2K length within them.
    Bytes s2k = pr.s2k.write();
    Bytes params;
    params.push_back(pr.symmetric);
    if (pr.usage == 253) params.push_back(pr.aead_mode);
    params.push_back(std::uint8_t(s2k.size()));
    put(params, s2k);
    put(params, pr.iv);
    out.push_back(std::uint8_t(params.size()));
    put(out, params);
  } else if (pr.usage >= 253) {
    out.push_back(pr.symmetric);
    if (pr.usage == 253) out.push_back(pr.aead_mode);
    put(out, pr.s2k.write());
    put(out, pr.iv);
  } else {
    // In the legacy form the usage octet already written is the cipher number, so only the IV
    // precedes the encrypted data.
    put(out, pr.iv);
  }
  put(out, pr.encrypted);
  return out;
}

// ---- signatures -----------------------------------------------------------

Result<std::vector<Subpacket>> parse_subpackets(std::span<const std::uint8_t> area) {
  std::vector<Subpacket> out;
  Cursor c(area);
  while (!c.empty()) {
    std::uint8_t o = KIVO_TRY(c.u8("subpacket length"));
    std::size_t len;
    if (o < 192) {
      len = o;
    } else if (o < 255) {
      std::uint8_t o2 = KIVO_TRY(c.u8("subpacket length"));
      len = ((std::size_t(o) - 192) << 8) + o2 + 192;
    } else {
      len = KIVO_TRY(c.u32("subpacket length"));
    }
    // The length counts the type octet, so zero would leave no body[0] to read.
    if (len == 0) return malformed("empty subpacket");
    auto body = KIVO_TRY(c.take(len, "subpacket"));
    Subpacket sp;
    // The top bit of the type octet is the critical flag and the low seven bits are the type.
    // Repeated subpackets are kept in order.
    sp.type = body[0] & 0x7F;
    sp.critical = (body[0] & 0x80) != 0;
    sp.body.assign(body.begin() + 1, body.end());
    out.push_back(std::move(sp));
  }
  return out;
}

// Uses the shortest length form. A body of 199 bytes has length 200 with its type octet, so v is 8
// and the octets are 192 and 8. Input that used a longer form may not come back identical, which
// is why signatures keep hashed_raw.
Bytes encode_subpackets(const std::vector<Subpacket>& list) {
  Bytes out;
  for (const auto& sp : list) {
    std::size_t len = sp.body.size() + 1;
    if (len < 192) {
      out.push_back(std::uint8_t(len));
    } else if (len < 16320) {
      std::size_t v = len - 192;
      out.push_back(std::uint8_t((v >> 8) + 192));
      out.push_back(std::uint8_t(v & 0xFF));
    } else {
      out.push_back(0xFF);
      put_u32(out, std::uint32_t(len));
    }
    out.push_back(std::uint8_t(sp.type | (sp.critical ? 0x80 : 0)));
    put(out, sp.body);
  }
  return out;
}

// The critical flag is not part of this body: it belongs to the type octet of the enclosing
// subpacket, so the caller sets it there.
Bytes encode_notation(const Notation& n) {
  Bytes out = {std::uint8_t(n.human_readable ? 0x80 : 0), 0, 0, 0};
  put_u16(out, std::uint32_t(n.name.size()));
  put_u16(out, std::uint32_t(n.value.size()));
  put(out, n.name);
  put(out, n.value);
  return out;
}

Result<Notation> parse_notation(const Subpacket& sp) {
  Cursor c(sp.body);
  Notation n;
  auto flags = KIVO_TRY(c.take(4, "notation flags"));
  n.human_readable = (flags[0] & 0x80) != 0;
  n.critical = sp.critical;
  std::uint16_t nl = KIVO_TRY(c.u16("notation name length"));
  std::uint16_t vl = KIVO_TRY(c.u16("notation value length"));
  n.name = KIVO_TRY(c.bytes(nl, "notation name"));
  n.value = KIVO_TRY(c.bytes(vl, "notation value"));
  if (!c.empty()) return malformed("trailing bytes in notation");
  return n;
}

// Returns an empty string for a name that is not UTF-8, so callers who must tell that apart from
// an empty name should look at the bytes.
std::string Notation::name_text() const {
  std::string s(name.begin(), name.end());
  return base::is_valid_utf8(s) ? s : std::string();
}

namespace {

Result<void> parse_signature_material(SignaturePacket& s, Cursor& c) {
  switch (s.algorithm) {
    case pk::kRsaEncryptSign:
    case pk::kRsaSign:
    case pk::kRsaEncrypt: s.mpis.push_back(KIVO_TRY(c.mpi("RSA signature"))); break;
    case pk::kDsa:
    case pk::kEcdsa:
    case pk::kEdDsaLegacy:
      for (int i = 0; i < 2; ++i) s.mpis.push_back(KIVO_TRY(c.mpi("signature")));
      break;
    case pk::kEd25519: s.native = KIVO_TRY(c.bytes(64, "Ed25519 signature")); break;
    case pk::kEd448: s.native = KIVO_TRY(c.bytes(114, "Ed448 signature")); break;
    // An unknown algorithm keeps its bytes unparsed, so the packet can still be read and written
    // back.
    default: s.opaque = KIVO_TRY(c.bytes(c.remaining(), "signature")); break;
  }
  if (!c.empty()) return malformed("trailing bytes after signature");
  return {};
}

}  // namespace

Result<SignaturePacket> SignaturePacket::parse(std::span<const std::uint8_t> body) {
  Cursor c(body);
  SignaturePacket s;
  s.version = KIVO_TRY(c.u8("signature version"));
  if (s.version == 3 || s.version == 2) {
    std::uint8_t n = KIVO_TRY(c.u8("signature hashed length"));
    // Version 2 and 3 signatures hash a fixed five octets, the type and the four-octet time, so no
    // other length is valid.
    if (n != 5) return malformed("invalid version 3 signature");
    s.type = KIVO_TRY(c.u8("signature type"));
    s.v3_created = KIVO_TRY(c.u32("signature creation time"));
    s.v3_issuer = KeyId::from(KIVO_TRY(c.take(8, "signature issuer")));
    s.algorithm = KIVO_TRY(c.u8("signature algorithm"));
    s.hash_algorithm = KIVO_TRY(c.u8("signature hash"));
    auto l = KIVO_TRY(c.take(2, "signature quick check"));
    s.left16[0] = l[0];
    s.left16[1] = l[1];
    if (auto r_ = parse_signature_material(s, c); !r_) return std::unexpected(r_.error());
    s.raw.assign(body.begin(), body.end());
    return s;
  }
  // An unknown version is not an error: only the version and raw bytes are set, so one such
  // signature need not spoil the certificate around it.
  if (s.version != 4 && s.version != 6) {
    s.raw.assign(body.begin(), body.end());
    return s;
  }
  s.type = KIVO_TRY(c.u8("signature type"));
  s.algorithm = KIVO_TRY(c.u8("signature algorithm"));
  s.hash_algorithm = KIVO_TRY(c.u8("signature hash"));
  std::size_t hl = s.version == 6 ? KIVO_TRY(c.u32("hashed area length")) : KIVO_TRY(c.u16("hashed area length"));
  // The hashed area is kept exactly as received next to its parsed list, since the signature was
  // made over those bytes and a fresh encoding might differ.
  s.hashed_raw = KIVO_TRY(c.bytes(hl, "hashed area"));
  s.hashed = KIVO_TRY(parse_subpackets(s.hashed_raw));
  std::size_t ul = s.version == 6 ? KIVO_TRY(c.u32("unhashed area length")) : KIVO_TRY(c.u16("unhashed area length"));
  auto unhashed = KIVO_TRY(c.take(ul, "unhashed area"));
  s.unhashed = KIVO_TRY(parse_subpackets(unhashed));
  auto l = KIVO_TRY(c.take(2, "signature quick check"));
  s.left16[0] = l[0];
  s.left16[1] = l[1];
  if (s.version == 6) {
    // The version 6 salt sits between the quick check and the signature itself, with its own
    // length octet, so it must be read before the material.
    std::uint8_t n = KIVO_TRY(c.u8("signature salt length"));
    s.salt = KIVO_TRY(c.bytes(n, "signature salt"));
  }
  if (auto r_ = parse_signature_material(s, c); !r_) return std::unexpected(r_.error());
  s.raw.assign(body.begin(), body.end());
  return s;
}

// Call after the last change to hashed and before signing; write and the signature hash rely on
// hashed_raw.
void SignaturePacket::encode_hashed() { hashed_raw = encode_subpackets(hashed); }

// The hashed area goes out as stored, while the unhashed one is encoded anew from its list, so
// unhashed subpackets may be edited without breaking the signature.
Bytes SignaturePacket::write() const {
  if (!supported()) return raw;
  Bytes out;
  out.push_back(version);
  out.push_back(type);
  out.push_back(algorithm);
  out.push_back(hash_algorithm);
  Bytes unh = encode_subpackets(unhashed);
  if (version == 6) {
    put_u32(out, std::uint32_t(hashed_raw.size()));
    put(out, hashed_raw);
    put_u32(out, std::uint32_t(unh.size()));
  } else {
    put_u16(out, std::uint32_t(hashed_raw.size()));
    put(out, hashed_raw);
    put_u16(out, std::uint32_t(unh.size()));
  }
  put(out, unh);
  out.push_back(left16[0]);
  out.push_back(left16[1]);
  if (version == 6) {
    out.push_back(std::uint8_t(salt.size()));
    put(out, salt);
  }
  for (const auto& v : mpis) write_mpi(out, v);
  put(out, native);
  put(out, opaque);
  return out;
}

// Looks only at the area the signature protects, since unhashed subpackets can be altered by
// anyone. The first match wins when a type is repeated. The pointer goes stale when hashed
// changes.
const Subpacket* SignaturePacket::find_hashed(std::uint8_t t) const {
  for (const auto& sp : hashed)
    if (sp.type == t) return &sp;
  return nullptr;
}

namespace {
std::optional<std::uint32_t> u32_of(const Subpacket* sp) {
  // A missing subpacket and one of the wrong size look the same to the caller: no value.
  if (!sp || sp->body.size() != 4) return std::nullopt;
  const auto& b = sp->body;
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}
}  // namespace

std::optional<std::uint32_t> SignaturePacket::creation_time() const {
  if (version == 3 || version == 2) return v3_created;
  return u32_of(find_hashed(subpacket::kCreationTime));
}
// The period is in seconds counted from the creation time, not a date. A stored zero is returned
// as 0, which differs from an absent subpacket.
std::optional<std::uint32_t> SignaturePacket::expiration_period() const {
  return u32_of(find_hashed(subpacket::kExpirationTime));
}
std::optional<std::uint32_t> SignaturePacket::key_expiration_period() const {
  return u32_of(find_hashed(subpacket::kKeyExpirationTime));
}
std::optional<std::uint8_t> SignaturePacket::key_flags() const {
  const Subpacket* sp = find_hashed(subpacket::kKeyFlags);
  if (!sp) return std::nullopt;
  // An empty body means flags are present but none is set, which differs from no subpacket at all.
  // Octets after the first are ignored.
  return sp->body.empty() ? std::uint8_t(0) : sp->body[0];
}
bool SignaturePacket::primary_user_id() const {
  const Subpacket* sp = find_hashed(subpacket::kPrimaryUserId);
  return sp && !sp->body.empty() && sp->body[0] != 0;
}
std::optional<std::vector<std::uint8_t>> SignaturePacket::preferred_hash_algorithms() const {
  const Subpacket* sp = find_hashed(subpacket::kPreferredHash);
  if (!sp) return std::nullopt;
  return sp->body;
}
std::optional<std::uint8_t> SignaturePacket::revocation_reason() const {
  const Subpacket* sp = find_hashed(subpacket::kReasonForRevocation);
  if (!sp || sp->body.empty()) return std::nullopt;
  return sp->body[0];
}
// A hard revocation also casts doubt on signatures made before it. Without a readable reason the
// cautious answer is hard; only reasons 1, 3 and 32 count as soft.
bool SignaturePacket::is_hard_revocation() const {
  auto r = revocation_reason();
  if (!r) return true;
  return !(*r == 1 || *r == 3 || *r == 32);
}

// Reads the unhashed area too, because the result only suggests which key to try and the signature
// check decides. Hashed entries come first and duplicates are kept. A body needs the version octet
// and at least one more byte.
std::vector<Fingerprint> SignaturePacket::issuer_fingerprints() const {
  std::vector<Fingerprint> out;
  for (const auto* area : {&hashed, &unhashed})
    for (const auto& sp : *area)
      if (sp.type == subpacket::kIssuerFingerprint && sp.body.size() >= 2)
        out.push_back(Fingerprint{sp.body[0], Bytes(sp.body.begin() + 1, sp.body.end())});
  return out;
}

// Old signatures hold the issuer in a fixed field; later ones may name it in either area. Entries
// that are not exactly 8 bytes are skipped.
std::vector<KeyId> SignaturePacket::issuer_key_ids() const {
  std::vector<KeyId> out;
  if (version == 3 || version == 2) {
    out.push_back(v3_issuer);
    return out;
  }
  for (const auto* area : {&hashed, &unhashed})
    for (const auto& sp : *area)
      if (sp.type == subpacket::kIssuerKeyId && sp.body.size() == 8) out.push_back(KeyId::from(sp.body));
  return out;
}

std::vector<Notation> SignaturePacket::hashed_notations() const {
  std::vector<Notation> out;
  for (const auto& sp : hashed)
    if (sp.type == subpacket::kNotation)
      if (auto n = parse_notation(sp)) out.push_back(std::move(*n));
  return out;
}

std::vector<SignaturePacket> SignaturePacket::embedded_signatures() const {
  std::vector<SignaturePacket> out;
  for (const auto* area : {&hashed, &unhashed}) {
    for (const auto& sp : *area)
      if (sp.type == subpacket::kEmbeddedSignature)
        if (auto s = SignaturePacket::parse(sp.body)) out.push_back(std::move(*s));
    // Unhashed embedded signatures are used only if the hashed area gave none that parse. Ones
    // that fail to parse are skipped, and nested ones inside a result are not expanded.
    if (!out.empty()) break;
  }
  return out;
}

}  // namespace ostrel::openpgp
