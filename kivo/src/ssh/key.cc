/*
 * Reads, checks and writes SSH keys: public blobs, certificates and private keys in the
 * openssh-key-v1 format. read_public_fields and read_private_fields hold the field layout of the
 * key types, and the other readers go through them, so a change to a type starts there.
 * read_openssh_private_key decodes an unencrypted key at once but keeps an encrypted section
 * sealed until decrypt, which derives key and IV, runs the cipher and hands the clear bytes to
 * read_section. write_section is the counterpart, used by both PrivateKey factories.
 */
#include "kivo/ssh/key.h"

#include <fmt/format.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/json.h"
#include "kivo/ssh/bcrypt_pbkdf.h"
#include "kivo/ssh/wire.h"
#include "ssh/pem.h"

namespace kivo::ssh {

namespace {

using Kind = SshKeyError::Kind;

// The length is given because the format's magic ends in a NUL: 14 characters and the NUL make 15.
// Without it the view would stop at 14, and the NUL would be taken for the first byte of the
// cipher name's length.
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kPemLabel = "OPENSSH PRIVATE KEY";
constexpr std::size_t kPemLineWidth = 70;
constexpr std::size_t kUnencryptedBlockSize = 8;
constexpr std::size_t kSaltSize = 16;
// Used for keys written here. A key being read brings its own count in its KDF options.
constexpr std::uint32_t kDefaultRounds = 16;
constexpr std::string_view kDefaultCipher = "aes256-ctr";

// block_size governs the padding of the private section, tag_size is the length of what follows
// that section, and key_size plus iv_size is how much bcrypt_pbkdf must deliver.
struct CipherInfo {
  std::string_view name;
  std::size_t block_size;
  std::size_t tag_size;
  std::size_t key_size;
  std::size_t iv_size;
  const EVP_CIPHER* (*evp)();  // null: readable, not decryptable here
};

// A name listed here with a null `evp` can still be parsed and written back; decrypt refuses it
// unless key_pair_ is already set, as PrivateKey::unencrypted does.
constexpr CipherInfo kCiphers[] = {
    {"none", kUnencryptedBlockSize, 0, 0, 0, nullptr},
    {"aes128-ctr", 16, 0, 16, 16, EVP_aes_128_ctr},
    {"aes192-ctr", 16, 0, 24, 16, EVP_aes_192_ctr},
    {"aes256-ctr", 16, 0, 32, 16, EVP_aes_256_ctr},
    {"aes128-cbc", 16, 0, 16, 16, EVP_aes_128_cbc},
    {"aes192-cbc", 16, 0, 24, 16, EVP_aes_192_cbc},
    {"aes256-cbc", 16, 0, 32, 16, EVP_aes_256_cbc},
    {"aes128-gcm@openssh.com", 16, 16, 16, 12, EVP_aes_128_gcm},
    {"aes256-gcm@openssh.com", 16, 16, 32, 12, EVP_aes_256_gcm},
    {"chacha20-poly1305@openssh.com", 8, 16, 64, 0, nullptr},
};

const CipherInfo* find_cipher(std::string_view name) {
  for (const auto& c : kCiphers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

base::Error invalid_private(std::string message) { return ssh_key_error(Kind::InvalidPrivateKey, std::move(message)); }
base::Error invalid_public(std::string message) { return ssh_key_error(Kind::InvalidPublicKey, std::move(message)); }

// The NIST curves of the ECDSA key types, with the size of one coordinate
// and OpenSSL's name of the curve.
struct Curve {
  std::string_view algorithm;
  std::string_view name;
  // In whole bytes: 521 bits need 66, so a nistp521 point has 1 + 2 * 66 = 133 bytes.
  std::size_t coordinate_size;
  int nid;
};
constexpr Curve kCurves[] = {
    {"ecdsa-sha2-nistp256", "nistp256", 32, NID_X9_62_prime256v1},
    {"ecdsa-sha2-nistp384", "nistp384", 48, NID_secp384r1},
    {"ecdsa-sha2-nistp521", "nistp521", 66, NID_secp521r1},
    {"sk-ecdsa-sha2-nistp256@openssh.com", "nistp256", 32, NID_X9_62_prime256v1},
};
// Null also for names that are no ECDSA type, which the field readers use as their test for one.
const Curve* find_curve(std::string_view algorithm) {
  for (const auto& c : kCurves) {
    if (c.algorithm == algorithm) return &c;
  }
  return nullptr;
}

constexpr std::string_view kEd25519 = "ssh-ed25519";
constexpr std::string_view kRsa = "ssh-rsa";
constexpr std::string_view kDss = "ssh-dss";
constexpr std::string_view kSkEd25519 = "sk-ssh-ed25519@openssh.com";
constexpr std::string_view kSkEcdsa = "sk-ecdsa-sha2-nistp256@openssh.com";

// Copies one field from `in` to `out` (the public blob being rebuilt).
base::Result<std::span<const std::uint8_t>> copy_string(WireReader& in, WireWriter* out) {
  auto s = in.read_string();
  if (s && out != nullptr) out->write_string(*s);
  return s;
}
base::Result<std::span<const std::uint8_t>> copy_mpint(WireReader& in, WireWriter* out) {
  auto m = in.read_mpint();
  if (m && out != nullptr) out->write_mpint(*m);
  return m;
}

struct EcGroupDeleter {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct EcPointDeleter {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};

// An uncompressed point must lie on its curve and not be the point at
// infinity, as OpenSSH requires of a public key.
base::Result<void> check_on_curve(std::span<const std::uint8_t> point, const Curve& curve) {
  std::unique_ptr<EC_GROUP, EcGroupDeleter> group(EC_GROUP_new_by_curve_name(curve.nid));
  if (!group) return base::fail("elliptic curve unavailable");
  std::unique_ptr<EC_POINT, EcPointDeleter> p(EC_POINT_new(group.get()));
  if (!p || EC_POINT_oct2point(group.get(), p.get(), point.data(), point.size(), nullptr) != 1 ||
      EC_POINT_is_at_infinity(group.get(), p.get()) == 1 || EC_POINT_is_on_curve(group.get(), p.get(), nullptr) != 1) {
    return base::fail("elliptic-curve point is not on its curve");
  }
  return {};
}

base::Result<void> read_point(WireReader& in, WireWriter* out, const Curve& curve) {
  auto name = copy_string(in, out);
  if (!name) return std::unexpected(std::move(name.error()));
  // The curve is named twice, in the key type and in this field, and the two must agree.
  if (base::as_text(*name) != curve.name) {
    return base::fail(fmt::format("curve {} does not match the key type {}", base::as_text(*name), curve.algorithm));
  }
  auto point = copy_string(in, out);
  if (!point) return std::unexpected(std::move(point.error()));
  // The size test comes first, so byte 0 is read only when it exists. 0x04 marks the uncompressed
  // form, x and y in full: 65 bytes for nistp256.
  if (point->size() != 1 + 2 * curve.coordinate_size || (*point)[0] != 0x04) {
    return base::fail("invalid elliptic-curve point");
  }
  return check_on_curve(*point, curve);
}

// The smallest RSA modulus OpenSSH accepts. A smaller key, once listed by
// an agent, makes OpenSSH's clients refuse the whole identity list.
constexpr std::size_t kMinRsaModulusBits = 1024;

// The number of bits of an mpint's magnitude (0 for zero).
std::size_t mpint_bits(std::span<const std::uint8_t> m) {
  // Leading zero bytes do not count, such as the one that keeps an mpint positive. For 01 00 the
  // count starts at 16 and drops by 7 for the zeros above the top bit, giving 9; the loop ends
  // because `*first` is not zero.
  auto first = std::ranges::find_if(m, [](std::uint8_t b) { return b != 0; });
  if (first == m.end()) return 0;
  std::size_t bits = static_cast<std::size_t>(m.end() - first) * 8;
  for (std::uint8_t top = *first; (top & 0x80) == 0; top = static_cast<std::uint8_t>(top << 1)) --bits;
  return bits;
}

// OpenSSH refuses an RSA key with a zero exponent or a modulus that is zero
// or under 1024 bits, and so does this program.
base::Result<void> check_rsa_public(std::span<const std::uint8_t> n, std::span<const std::uint8_t> e) {
  if (mpint_bits(e) == 0) return base::fail("RSA public exponent is zero");
  const std::size_t bits = mpint_bits(n);
  if (bits == 0) return base::fail("RSA modulus is zero");
  // Bits are counted exactly: 1024 pass and 1023 do not, though both take 128 bytes.
  if (bits < kMinRsaModulusBits) {
    return base::fail(fmt::format("RSA modulus of {} bits is under {} bits", bits, kMinRsaModulusBits));
  }
  return {};
}

// Reads the public fields of `algorithm` from `in`, rewriting them to `out`.
base::Result<void> read_public_fields(std::string_view algorithm, WireReader& in, WireWriter* out) {
  if (algorithm == kEd25519 || algorithm == kSkEd25519) {
    auto pk = copy_string(in, out);
    if (!pk) return std::unexpected(std::move(pk.error()));
    if (pk->size() != 32) return base::fail("Ed25519 public key is not 32 bytes");
    if (algorithm == kSkEd25519) {
      if (auto app = copy_string(in, out); !app) return std::unexpected(std::move(app.error()));
    }
    return {};
  }
  if (algorithm == kRsa) {
    // A public blob has the exponent before the modulus; the private section has them the other
    // way round.
    auto e = copy_mpint(in, out);
    if (!e) return std::unexpected(std::move(e.error()));
    auto n = copy_mpint(in, out);
    if (!n) return std::unexpected(std::move(n.error()));
    return check_rsa_public(*n, *e);
  }
  if (algorithm == kDss) {
    for (int i = 0; i < 4; ++i) {
      if (auto m = copy_mpint(in, out); !m) return std::unexpected(std::move(m.error()));
    }
    return {};
  }
  // The security-key ECDSA type is in kCurves too, so it shares this branch and then reads its
  // application string.
  if (const Curve* curve = find_curve(algorithm)) {
    if (auto p = read_point(in, out, *curve); !p) return p;
    if (algorithm == kSkEcdsa) {
      if (auto app = copy_string(in, out); !app) return std::unexpected(std::move(app.error()));
    }
    return {};
  }
  return base::fail(fmt::format("unsupported key type {}", base::json::debug_quote(algorithm)));
}

// Reads the private-section fields of `algorithm` from `in` and writes the
// public blob they imply to `pub`.
base::Result<void> read_private_fields(std::string_view algorithm, WireReader& in, WireWriter& pub) {
  // `pub` gets the type name before anything is checked, so after an error it holds a partial
  // blob, which both callers drop. Private values are read from `in` but not copied to `pub`;
  // callers keep the raw bytes of the fields themselves.
  pub.write_text(algorithm);
  if (algorithm == kEd25519) {
    auto pk = copy_string(in, &pub);
    if (!pk) return std::unexpected(std::move(pk.error()));
    if (pk->size() != 32) return base::fail("Ed25519 public key is not 32 bytes");
    auto sk = in.read_string();
    if (!sk) return std::unexpected(std::move(sk.error()));
    if (sk->size() != 64) return base::fail("Ed25519 private key is not 64 bytes");
    // The 64 bytes are the 32-byte seed followed by the public key, so the second half must repeat
    // `pk`.
    if (!std::equal(pk->begin(), pk->end(), sk->begin() + 32)) {
      return base::fail("Ed25519 private key does not hold its public key");
    }
    return {};
  }
  if (algorithm == kRsa) {
    // n comes first here but second in the public blob, so it is held back until e has been
    // copied. Writing in reading order would give a blob that does not match the public one stored
    // beside the section.
    auto n = in.read_mpint();
    if (!n) return std::unexpected(std::move(n.error()));
    auto e = copy_mpint(in, &pub);
    if (!e) return std::unexpected(std::move(e.error()));
    pub.write_mpint(*n);
    if (auto usable = check_rsa_public(*n, *e); !usable) return usable;
    for (int i = 0; i < 4; ++i) {  // d, iqmp, p, q
      if (auto m = in.read_mpint(); !m) return std::unexpected(std::move(m.error()));
    }
    return {};
  }
  if (algorithm == kDss) {
    for (int i = 0; i < 4; ++i) {
      if (auto m = copy_mpint(in, &pub); !m) return std::unexpected(std::move(m.error()));
    }
    if (auto x = in.read_mpint(); !x) return std::unexpected(std::move(x.error()));
    return {};
  }
  // This must come before the find_curve branch: the security-key ECDSA type is in that table as
  // well and would be read as a plain key with a private scalar, while it has flags, a key handle
  // and a reserved string.
  if (algorithm == kSkEd25519 || algorithm == kSkEcdsa) {
    if (auto p = read_public_fields(algorithm, in, &pub); !p) return p;
    if (auto flags = in.read_u8(); !flags) return std::unexpected(std::move(flags.error()));
    for (int i = 0; i < 2; ++i) {  // key handle, reserved
      if (auto s = in.read_string(); !s) return std::unexpected(std::move(s.error()));
    }
    return {};
  }
  if (const Curve* curve = find_curve(algorithm)) {
    if (auto p = read_point(in, &pub, *curve); !p) return p;
    if (auto d = in.read_mpint(); !d) return std::unexpected(std::move(d.error()));
    return {};
  }
  return base::fail(fmt::format("unsupported key type {}", base::json::debug_quote(algorithm)));
}

std::uint32_t random_check() {
  std::uint32_t check = 0;
  // With no way to report an error, a failing generator ends the process instead of letting a
  // fixed check number through.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1) std::abort();
  return check;
}

// The clear private section of one key, padded to `block_size`.
base::SecretBytes write_section(const KeyPair& key, std::size_t block_size) {
  WireWriter w;
  std::uint32_t check = random_check();
  // The same number twice lets read_section notice a wrong passphrase, since wrongly decrypted
  // bytes will hardly yield two equal values.
  w.write_u32(check);
  w.write_u32(check);
  w.write_text(key.algorithm());
  w.write_bytes(key.fields());
  w.write_text(key.comment());
  // Pads with 1, 2, 3 and so on: 45 bytes at a block size of 8 get 1, 2, 3 and become 48, and 48
  // bytes get nothing.
  for (std::uint8_t pad = 1; w.size() % block_size != 0; ++pad) w.write_u8(pad);
  return std::move(w).take();
}

// Reads a clear private section. `decrypted` tells whether a passphrase
// opened it, so that mismatching check numbers mean a wrong passphrase.
base::Result<KeyPair> read_section(std::span<const std::uint8_t> section, std::size_t block_size, bool decrypted) {
  WireReader in(section);
  auto check1 = in.read_u32();
  auto check2 = in.read_u32();
  if (!check1 || !check2) return std::unexpected(invalid_private("private section too short"));
  if (*check1 != *check2) {
    if (decrypted) return std::unexpected(ssh_key_error(Kind::InvalidPassword, "wrong passphrase"));
    return std::unexpected(invalid_private("check numbers of the private section differ"));
  }
  auto key = read_key_pair(in);
  if (!key) return key;
  auto padding = in.rest();
  // write_section adds at most block_size - 1 bytes, so a full block of padding is refused.
  if (padding.size() >= block_size) return std::unexpected(invalid_private("private section has too much padding"));
  for (std::size_t i = 0; i < padding.size(); ++i) {
    if (padding[i] != i + 1) return std::unexpected(invalid_private("invalid padding of the private section"));
  }
  return key;
}

// Runs `info`'s cipher over `data`; `encrypt` or decrypt. For the AEAD
// ciphers the tag is written to or checked against `tag`.
base::Result<base::SecretBytes> run_cipher(const CipherInfo& info, std::span<const std::uint8_t> key_and_iv,
                                           std::span<const std::uint8_t> data, bool encrypt, base::Bytes* tag) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::fail("cipher context unavailable");
  // `info.evp` must not be null: encrypted uses aes256-ctr, which has one, and decrypt checks
  // beforehand.
  const EVP_CIPHER* cipher = info.evp();
  const bool aead = info.tag_size != 0;
  // Set-up takes several steps because the IV length has to be fixed before the IV is handed over.
  // The first call picks cipher and direction, and -1 in the later one keeps that direction.
  // `key_and_iv` must hold key_size + iv_size bytes, the IV directly behind the key. OpenSSL's own
  // padding is turned off, since the section already fills whole blocks and CBC encryption would
  // otherwise append another.
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      (aead && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(info.iv_size), nullptr) != 1) ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key_and_iv.data(), key_and_iv.data() + info.key_size, -1) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return base::fail("cipher set-up failed");
  }
  // 16 bytes of slack cover one more block, and the buffer is cut to the real length at the end.
  base::SecretBytes out(data.size() + 16);
  int n = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) != 1) {
    return base::fail("cipher failed");
  }
  // When decrypting, the expected tag must be set before EVP_CipherFinal_ex, which does the
  // comparing. Until that call succeeds the bytes in `out` are unverified, and a failure drops
  // them.
  if (aead && !encrypt &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag->size()), tag->data()) != 1) {
    return base::fail("cipher failed");
  }
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
    return base::fail(aead ? "authentication tag does not match" : "cipher failed");
  }
  // When encrypting, the tag exists only after the final call. `tag` may be null just for ciphers
  // without one.
  if (aead && encrypt) {
    tag->resize(info.tag_size);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag->size()), tag->data()) != 1) {
      return base::fail("cipher failed");
    }
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

struct BcryptOptions {
  // A view into the options that were parsed, which must outlive it.
  std::span<const std::uint8_t> salt;
  std::uint32_t rounds = 0;
};

base::Result<BcryptOptions> read_bcrypt_options(std::span<const std::uint8_t> options) {
  WireReader in(options);
  auto salt = in.read_string();
  auto rounds = in.read_u32();
  // The options are exactly a salt string and a 32-bit count: a 16-byte salt gives 4 + 16 + 4 = 24
  // bytes.
  if (!salt || !rounds || !in.empty()) return base::fail("invalid bcrypt options");
  return BcryptOptions{*salt, *rounds};
}

// The key type a certificate type certifies.
std::string_view certified_algorithm(std::string_view algorithm) {
  constexpr std::string_view kSuffix = "-cert-v01@openssh.com";
  if (!algorithm.ends_with(kSuffix)) return {};
  std::string_view base = algorithm.substr(0, algorithm.size() - kSuffix.size());
  if (base == kEd25519 || base == kRsa || base == kDss || base == "ecdsa-sha2-nistp256" ||
      base == "ecdsa-sha2-nistp384" || base == "ecdsa-sha2-nistp521") {
    return base;
  }
  return {};
}

}  // namespace

std::string SshKeyError::debug_text() const {
  std::string_view name;
  switch (kind) {
    case Kind::InvalidPublicKey: name = "InvalidPublicKey"; break;
    case Kind::InvalidPrivateKey: name = "InvalidPrivateKey"; break;
    case Kind::GenerationFailed: name = "GenerationFailed"; break;
    case Kind::InvalidPassword: name = "InvalidPassword"; break;
  }
  return fmt::format("{}({})", name, base::json::debug_quote(message));
}

base::Error ssh_key_error(SshKeyError::Kind kind, std::string message) {
  return base::Error::of(SshKeyError{kind, message}, message);
}

std::string PublicKey::to_openssh() const {
  std::string line = fmt::format("{} {}", algorithm, base::base64_encode(blob));
  if (!comment.empty()) line += fmt::format(" {}", comment);
  return line;
}

base::Result<PublicKey> read_public_key_blob(std::span<const std::uint8_t> blob) {
  WireReader in(blob);
  auto algorithm = in.read_text();
  if (!algorithm) return std::unexpected(invalid_public("public key without key type"));
  // Nothing needs rebuilding, as the blob is kept byte for byte; the fields are just checked.
  if (auto r = read_public_fields(*algorithm, in, nullptr); !r) {
    return std::unexpected(invalid_public(fmt::format("public key: {}", r.error().message())));
  }
  if (!in.empty()) return std::unexpected(invalid_public("public key: bytes after the key"));
  return PublicKey{std::string(*algorithm), base::Bytes(blob.begin(), blob.end()), ""};
}

base::Result<KeyPair> read_key_pair(WireReader& in) {
  auto algorithm = in.read_text();
  if (!algorithm) return std::unexpected(invalid_private("private key without key type"));
  auto before = in.rest();
  WireWriter pub;
  if (auto r = read_private_fields(*algorithm, in, pub); !r) {
    return std::unexpected(invalid_private(fmt::format("private key fields: {}", r.error().message())));
  }
  // The fields' length is what read_private_fields consumed: with 200 bytes before and 60 left,
  // the first 140 are copied. from_fields parses them once more to derive the public key.
  base::SecretBytes fields(before.first(before.size() - in.remaining()));
  auto comment = in.read_text();
  if (!comment) return std::unexpected(invalid_private("private key without comment"));
  return KeyPair::from_fields(*algorithm, std::move(fields), std::string(*comment));
}

void write_key_pair(WireWriter& out, const KeyPair& key) {
  out.write_text(key.algorithm());
  out.write_bytes(key.fields());
  out.write_text(key.comment());
}

bool is_certificate_algorithm(std::string_view algorithm) { return !certified_algorithm(algorithm).empty(); }

base::Result<Certificate> read_certificate_blob(std::span<const std::uint8_t> blob) {
  WireReader in(blob);
  auto algorithm = in.read_text();
  if (!algorithm) return std::unexpected(invalid_public("certificate without type"));
  std::string_view base = certified_algorithm(*algorithm);
  if (base.empty()) {
    return std::unexpected(invalid_public(fmt::format("unsupported certificate type {}", base::json::debug_quote(*algorithm))));
  }
  auto nonce = in.read_string();
  WireWriter key;
  // A certificate has a nonce between type and key fields, so the plain key blob is built anew
  // from the certified type's name and the fields copied below.
  key.write_text(base);
  if (!nonce) return std::unexpected(invalid_public("certificate without nonce"));
  if (auto r = read_public_fields(base, in, &key); !r) {
    return std::unexpected(invalid_public(fmt::format("certificate key: {}", r.error().message())));
  }
  auto serial_high = in.read_u32();
  auto serial_low = in.read_u32();
  auto type = in.read_u32();
  auto key_id = in.read_text();
  if (!serial_high || !serial_low || !type || !key_id) return std::unexpected(invalid_public("truncated certificate"));
  // principals, validity (two 64-bit times), critical options, extensions,
  // reserved, signature key, signature
  auto principals = in.read_string();
  auto times = in.read_bytes(16);
  auto critical = in.read_string();
  auto extensions = in.read_string();
  auto reserved = in.read_string();
  auto signature_key = in.read_string();
  auto signature = in.read_string();
  // These values are stepped over to establish that the layout is complete; the returned
  // Certificate still has them in its full blob.
  if (!principals || !times || !critical || !extensions || !reserved || !signature_key || !signature || !in.empty()) {
    return std::unexpected(invalid_public("truncated certificate"));
  }
  auto key_blob = key.bytes();
  return Certificate{std::string(*algorithm), base::Bytes(blob.begin(), blob.end()),
                     PublicKey{std::string(base), base::Bytes(key_blob.begin(), key_blob.end()), ""},
                     std::string(*key_id)};
}

base::Result<Certificate> read_certificate_private_fields(std::string_view algorithm, WireReader& in) {
  std::string_view base = certified_algorithm(algorithm);
  if (base.empty()) {
    return std::unexpected(invalid_private(fmt::format("unsupported certificate type {}", base::json::debug_quote(algorithm))));
  }
  auto blob = in.read_string();
  if (!blob) return std::unexpected(invalid_private("truncated certificate"));
  auto certificate = read_certificate_blob(*blob);
  if (!certificate) return certificate;
  if (certificate->algorithm != algorithm) return std::unexpected(invalid_private("certificate of another type"));
  int private_strings = 0;
  int private_mpints = 0;
  // The certificate already holds the public values, so RSA adds just d, iqmp, p and q, and DSA
  // and ECDSA one number. Ed25519 has two strings, the public and the private key. All are read
  // past and not returned, leaving `in` behind the key.
  if (base == kEd25519) private_strings = 2;
  else if (base == kRsa) private_mpints = 4;
  else if (base == kDss) private_mpints = 1;
  else private_mpints = 1;  // ECDSA
  for (int i = 0; i < private_strings; ++i) {
    if (!in.read_string()) return std::unexpected(invalid_private("truncated certificate key"));
  }
  for (int i = 0; i < private_mpints; ++i) {
    if (!in.read_mpint()) return std::unexpected(invalid_private("truncated certificate key"));
  }
  return certificate;
}

base::Result<KeyPair> KeyPair::from_fields(std::string_view algorithm, base::SecretBytes fields, std::string comment) {
  WireReader in(fields.span());
  WireWriter pub;
  if (auto r = read_private_fields(algorithm, in, pub); !r) {
    return std::unexpected(invalid_private(fmt::format("private key fields: {}", r.error().message())));
  }
  // `fields` must be one key's fields and nothing more, as write_section puts them between type
  // and comment unchanged.
  if (!in.empty()) return std::unexpected(invalid_private("private key fields: bytes after the key"));
  auto blob = pub.bytes();
  PublicKey public_key{std::string(algorithm), base::Bytes(blob.begin(), blob.end()), std::move(comment)};
  return KeyPair(std::move(public_key), std::move(fields));
}

PrivateKey PrivateKey::unencrypted(KeyPair key) {
  PrivateKey out;
  out.public_key_ = key.public_key();
  // Must run before `key` is moved from.
  out.section_ = write_section(key, kUnencryptedBlockSize);
  out.key_pair_ = std::move(key);
  return out;
}

base::Result<PrivateKey> PrivateKey::encrypted(const KeyPair& key, std::string_view passphrase) {
  const CipherInfo& info = *find_cipher(kDefaultCipher);
  std::array<std::uint8_t, kSaltSize> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return std::unexpected(invalid_private("no random salt"));
  }
  // One derivation yields both: 32 bytes of key and 16 of IV. The fresh salt makes the pair differ
  // even for a repeated passphrase.
  auto key_and_iv = bcrypt_pbkdf(base::as_bytes(passphrase), salt, kDefaultRounds, info.key_size + info.iv_size);
  if (!key_and_iv) return std::unexpected(invalid_private(key_and_iv.error().message()));
  base::SecretBytes clear = write_section(key, info.block_size);
  auto sealed = run_cipher(info, key_and_iv->span(), clear.span(), true, nullptr);
  if (!sealed) return std::unexpected(invalid_private(sealed.error().message()));

  PrivateKey out;
  out.cipher_ = std::string(info.name);
  out.kdf_ = "bcrypt";
  WireWriter options;
  options.write_string(salt);
  options.write_u32(kDefaultRounds);
  out.kdf_options_.assign(options.bytes().begin(), options.bytes().end());
  // The comment is left out: it is inside the sealed section, and the clear part of the format has
  // no place for it. key_pair_ stays empty, so decrypt has to go through the passphrase.
  out.public_key_ = PublicKey{key.algorithm(), key.public_key().blob, ""};
  out.section_ = std::move(*sealed);
  return out;
}

base::Result<KeyPair> PrivateKey::decrypt(std::string_view passphrase) const {
  // An open key ignores the passphrase and hands out a copy.
  if (key_pair_) return key_pair_->clone();
  const CipherInfo* info = find_cipher(cipher_);
  if (info == nullptr || info->evp == nullptr) {
    return std::unexpected(invalid_private(fmt::format("unsupported cipher {}", cipher_)));
  }
  auto options = read_bcrypt_options(kdf_options_);
  if (!options) return std::unexpected(invalid_private(options.error().message()));
  // Caught here so that it is reported as InvalidPassword; bcrypt_pbkdf would refuse it as a bad
  // parameter.
  if (passphrase.empty()) return std::unexpected(ssh_key_error(Kind::InvalidPassword, "empty passphrase"));
  auto key_and_iv = bcrypt_pbkdf(base::as_bytes(passphrase), options->salt, options->rounds,
                                 info->key_size + info->iv_size);
  if (!key_and_iv) return std::unexpected(invalid_private(key_and_iv.error().message()));
  base::Bytes tag = tag_;
  auto clear = run_cipher(*info, key_and_iv->span(), section_.span(), false, &tag);
  // With GCM a wrong passphrase shows up here as a tag mismatch; with CTR and CBC decryption goes
  // through and read_section finds it by the check numbers.
  if (!clear) return std::unexpected(ssh_key_error(Kind::InvalidPassword, clear.error().message()));
  auto key = read_section(clear->span(), info->block_size, true);
  if (!key) return key;
  // The public key lies in clear outside the section, so it is compared with the one derived from
  // the decrypted fields.
  if (key->public_key().blob != public_key_.blob) {
    return std::unexpected(invalid_private("the private key does not match its public key"));
  }
  return key;
}

base::SecretString PrivateKey::to_openssh() const {
  WireWriter w;
  w.write_bytes(base::as_bytes(kMagic));
  w.write_text(cipher_);
  w.write_text(kdf_);
  w.write_string(kdf_options_);
  // The number of keys, which read_openssh_private_key requires to be 1.
  w.write_u32(1);
  w.write_string(public_key_.blob);
  w.write_string(section_.span());
  // The tag has no length prefix and is outside the section; the reader knows it by the cipher's
  // tag_size.
  w.write_bytes(tag_);
  return write_pem(kPemLabel, w.bytes(), kPemLineWidth);
}

base::Result<PrivateKey> read_openssh_private_key(std::string_view text) {
  auto pem = read_pem(text, kPemLineWidth);
  if (!pem) return std::unexpected(invalid_private(pem.error().message()));
  if (pem->label != kPemLabel) {
    return std::unexpected(invalid_private(fmt::format("PEM label {} is not {}", pem->label, kPemLabel)));
  }
  WireReader in(pem->body.span());
  auto magic = in.read_bytes(kMagic.size());
  if (!magic || base::as_text(*magic) != kMagic) return std::unexpected(invalid_private("not an openssh-key-v1 key"));
  auto cipher = in.read_text();
  auto kdf = in.read_text();
  auto kdf_options = in.read_string();
  auto count = in.read_u32();
  auto public_blob = in.read_string();
  auto section = in.read_string();
  if (!cipher || !kdf || !kdf_options || !count || !public_blob || !section) {
    return std::unexpected(invalid_private("truncated openssh-key-v1 key"));
  }
  if (*count != 1) return std::unexpected(invalid_private(fmt::format("{} keys in one file", *count)));
  const CipherInfo* info = find_cipher(*cipher);
  if (info == nullptr) return std::unexpected(invalid_private(fmt::format("unknown cipher {}", *cipher)));
  // Exactly the tag may remain: 16 bytes for GCM, none for CTR.
  if (in.remaining() != info->tag_size) return std::unexpected(invalid_private("bytes after the private section"));
  auto tag = in.rest();
  if (info->name == "none") {
    if (*kdf != "none" || !kdf_options->empty()) {
      return std::unexpected(invalid_private("key derivation without a cipher"));
    }
  } else {
    if (*kdf != "bcrypt") return std::unexpected(invalid_private(fmt::format("unknown key derivation {}", *kdf)));
    // Checked now so that a malformed key fails on reading; decrypt parses the options again to
    // use them.
    if (auto options = read_bcrypt_options(*kdf_options); !options) {
      return std::unexpected(invalid_private(options.error().message()));
    }
  }
  if (section->size() % info->block_size != 0) {
    return std::unexpected(invalid_private("private section is not a whole number of blocks"));
  }
  auto public_key = read_public_key_blob(*public_blob);
  if (!public_key) return std::unexpected(std::move(public_key.error()));

  PrivateKey out;
  out.cipher_ = std::string(*cipher);
  out.kdf_ = std::string(*kdf);
  out.kdf_options_.assign(kdf_options->begin(), kdf_options->end());
  out.section_ = base::SecretBytes(*section);
  out.tag_.assign(tag.begin(), tag.end());
  out.public_key_ = std::move(*public_key);
  // An encrypted key is returned sealed and without a comment, since that can be read only after
  // decryption.
  if (!out.is_encrypted()) {
    auto key = read_section(*section, info->block_size, false);
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->public_key().blob != out.public_key_.blob) {
      return std::unexpected(invalid_private("the private key does not match its public key"));
    }
    out.public_key_.comment = key->comment();
    out.key_pair_ = std::move(*key);
  }
  return out;
}

}  // namespace kivo::ssh
