#include "ostrel/srp/srp.h"

#include <crypt.h>
#include <fmt/format.h>
#include <gmp.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"

#ifndef OSTREL_SRP_SALT_SUFFIX
#error "OSTREL_SRP_SALT_SUFFIX must be set by the build"
#endif

namespace ostrel::srp {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct MontFree {
  void operator()(BN_MONT_CTX* m) const { BN_MONT_CTX_free(m); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;
using Mont = std::unique_ptr<BN_MONT_CTX, MontFree>;

Bn bn_new() { return Bn(BN_secure_new()); }

Bn bn_from_le(std::span<const std::uint8_t> bytes) {
  return Bn(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), BN_secure_new()));
}

SrpBytes bn_to_le(const BIGNUM* b) {
  SrpBytes out{};
  BN_bn2lebinpad(b, out.data(), static_cast<int>(out.size()));
  return out;
}

// A secret number: exponentiations with it take the constant-time path.
Bn secret_from_le(std::span<const std::uint8_t> bytes) {
  Bn b = bn_from_le(bytes);
  BN_set_flags(b.get(), BN_FLG_CONSTTIME);
  return b;
}

// H over the byte forms of the given numbers, read back as a number.
Bn hash_numbers(std::initializer_list<std::span<const std::uint8_t>> parts) {
  base::SecretBytes joined;
  for (auto p : parts) joined.append(p);
  SrpBytes h = expand_hash(joined.span());
  Bn out = bn_from_le(h);
  base::secure_zero(h.data(), h.size());
  return out;
}

// Baillie-PSW: GMP runs trial division and the strong-base-2 plus Lucas tests;
// with 24 requested rounds it adds no random Miller-Rabin bases.
bool is_probable_prime(const BIGNUM* n) {
  std::vector<std::uint8_t> be(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, be.data());
  mpz_t z;
  mpz_init(z);
  mpz_import(z, be.size(), 1, 1, 0, 0, be.data());
  bool prime = mpz_probab_prime_p(z, 24) != 0;
  mpz_clear(z);
  return prime;
}

// bcrypt with cost 10 and a 16-byte salt, as the "$2y$10$" text.
base::Result<base::SecretString> bcrypt_2y(std::string_view password, std::span<const std::uint8_t> salt16,
                                           const std::function<base::Error(std::string)>& on_error) {
  std::string setting = "$2y$10$" + bcrypt_base64_encode(salt16).substr(0, 22);
  base::SecretString phrase(password);
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  base::Result<base::SecretString> result =
      (out == nullptr || out[0] == '*') ? base::Result<base::SecretString>(base::fail(on_error("invalid bcrypt input")))
                                        : base::Result<base::SecretString>(base::SecretString(out));
  base::secure_zero(data.get(), sizeof(crypt_data));
  return result;
}

base::Result<base::SecretBytes> x_from_bcrypt(const base::SecretString& text, std::span<const std::uint8_t> modulus) {
  base::SecretBytes input;
  input.append(text.bytes());
  input.append(modulus);
  SrpBytes x = expand_hash(input.span());
  base::SecretBytes out{std::span<const std::uint8_t>(x)};
  base::secure_zero(x.data(), x.size());
  return out;
}

base::Result<base::SecretBytes> legacy_hash(std::string_view password, std::string_view username,
                                            std::span<const std::uint8_t> modulus) {
  std::string lower = base::to_ascii_lower(username);
  std::uint8_t digest[16];
  unsigned int len = 0;
  EVP_Digest(lower.data(), lower.size(), digest, &len, EVP_md5(), nullptr);
  std::string hex = base::hex_encode(std::span(digest, len));
  auto salt = bcrypt_base64_decode(hex);
  if (!salt) return base::fail(srp_error(SrpErrorKind::Base64Decode, salt.error().message()));
  if (salt->size() < 16) return base::fail(srp_error(SrpErrorKind::PassordHashFailed, "failed to decode salt"));
  auto text = bcrypt_2y(password, std::span(salt->data(), 16),
                        [](std::string e) { return srp_error(SrpErrorKind::BcryptError, std::move(e)); });
  if (!text) return base::fail(std::move(text.error()));
  return x_from_bcrypt(*text, modulus);
}

}  // namespace

std::string ModulusVerificationError::message() const {
  switch (kind) {
    case ModulusVerificationErrorKind::KeyImport:
      return fmt::format("Failed to import the server key for verifying the modulus: {}", detail);
    case ModulusVerificationErrorKind::CleartextParse:
      return fmt::format("Error occurred while processing the cleartext message of the modulus: {}", detail);
    case ModulusVerificationErrorKind::SignatureVerification:
      return fmt::format("Modulus signature verification failed: {}", detail);
  }
  return detail;
}

std::string SrpError::message() const {
  switch (kind) {
    case SrpErrorKind::ModulusVerify:
      return fmt::format("Invalid SRP modulus: {}", modulus ? modulus->message() : detail);
    case SrpErrorKind::Base64Decode: return fmt::format("Failed decode base64 encoded parameter: {}", detail);
    case SrpErrorKind::BcryptError: return fmt::format("bcrypt error: {}", detail);
    case SrpErrorKind::MissingUsername:
      return fmt::format("Missing username: version {} requires a username for the password hash", detail);
    case SrpErrorKind::PassordHashFailed: return fmt::format("Password hash failed: {}", detail);
    case SrpErrorKind::InvalidModulus: return fmt::format("Invalid SRP modulus: {}", detail);
    case SrpErrorKind::InvalidMultiplier: return "Invalid SRP multiplier";
    case SrpErrorKind::InvalidScramblingParameter: return "Invalid SRP scrambling parameter";
    case SrpErrorKind::InvalidSalt: return fmt::format("Invalid SRP salt: {}", detail);
    case SrpErrorKind::InvalidVerifier: return "Invalid SRP verifier";
    case SrpErrorKind::InvalidGenerator: return "Invalid SRP generator";
    case SrpErrorKind::InvalidServerEphemeral: return "Invalid SRP server ephemeral";
    case SrpErrorKind::InvalidClientEphemeral: return "Invalid SRP client ephemeral";
    case SrpErrorKind::InvalidClientProof: return "Invalid SRP client proof";
    case SrpErrorKind::InvalidServerState: return "Invalid SRP server state";
    case SrpErrorKind::CannotFindClientSecret: return "Failed to find client secret";
    case SrpErrorKind::UnsupportedVersion:
      return "The SRP protocol version is not supported by this implementation";
    case SrpErrorKind::FailedToGenerateClientSecret: return "Failed to generate randomness for client secret";
  }
  return detail;
}

base::Error srp_error(SrpErrorKind kind, std::string detail) {
  SrpError e{kind, std::move(detail), std::nullopt};
  std::string text = e.message();
  return base::Error::of(std::move(e), std::move(text));
}

base::Error srp_modulus_error(ModulusVerificationError cause) {
  SrpError e{SrpErrorKind::ModulusVerify, {}, std::move(cause)};
  std::string text = e.message();
  return base::Error::of(std::move(e), std::move(text));
}

std::string KeyHashError::message() const {
  return kind == KeyHashErrorKind::InvalidSalt ? "Invalid salt provided" : fmt::format("bcrypt error: {}", detail);
}

namespace {
base::Error key_hash_error(KeyHashErrorKind kind, std::string detail = {}) {
  KeyHashError e{kind, std::move(detail)};
  std::string text = e.message();
  return base::Error::of(std::move(e), std::move(text));
}
}  // namespace

std::string SrpProofs::client_ephemeral_base64() const { return base::base64_encode(client_ephemeral); }
std::string SrpProofs::client_proof_base64() const { return base::base64_encode(client_proof); }
std::string SrpProofs::expected_server_proof_base64() const { return base::base64_encode(expected_server_proof); }

std::string_view srp_salt_suffix() { return OSTREL_SRP_SALT_SUFFIX; }

SrpBytes expand_hash(std::span<const std::uint8_t> data) {
  SrpBytes out{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  for (std::uint8_t i = 0; i < 4; ++i) {
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr);
    EVP_DigestUpdate(ctx.get(), data.data(), data.size());
    EVP_DigestUpdate(ctx.get(), &i, 1);
    EVP_DigestFinal_ex(ctx.get(), out.data() + 64 * i, &len);
  }
  return out;
}

base::Result<CheckedModulus> check_srp_modulus(std::span<const std::uint8_t> modulus) {
  if (modulus.size() != kSrpLen) return base::fail(srp_error(SrpErrorKind::InvalidModulus, "invalid modulus length"));
  Bn n = bn_from_le(modulus);
  if (!BN_is_odd(n.get())) return base::fail(srp_error(SrpErrorKind::InvalidModulus, "modulus is not odd"));
  if (BN_mod_word(n.get(), 8) != 3) {
    return base::fail(srp_error(SrpErrorKind::InvalidModulus, "modulus did not pass bit check"));
  }
  Bn half = bn_new();
  BN_rshift1(half.get(), n.get());  // (N - 1) / 2 for odd N
  if (BN_mod_word(n.get(), 4) != 3 || !is_probable_prime(n.get()) || !is_probable_prime(half.get())) {
    return base::fail(srp_error(SrpErrorKind::InvalidModulus, "modulus is not a safe prime"));
  }
  Bn n_minus_one = bn_new();
  BN_sub(n_minus_one.get(), n.get(), BN_value_one());
  Ctx ctx(BN_CTX_new());
  Bn reduced = bn_new();
  BN_nnmod(reduced.get(), n_minus_one.get(), n.get(), ctx.get());
  if (BN_is_zero(reduced.get())) return base::fail(srp_error(SrpErrorKind::InvalidModulus, "modulus is invalid"));
  return CheckedModulus{bn_to_le(n.get()), bn_to_le(n_minus_one.get())};
}

base::Result<base::SecretBytes> hash_srp_password(std::uint8_t version, std::optional<std::string_view> username,
                                                  std::string_view password, std::span<const std::uint8_t> salt,
                                                  std::span<const std::uint8_t> modulus) {
  if (version <= 2 && (!username || username->empty())) {
    return base::fail(srp_error(SrpErrorKind::MissingUsername, std::to_string(version)));
  }
  if (modulus.size() != kSrpLen) return base::fail(srp_error(SrpErrorKind::InvalidModulus, "invalid modulus length"));
  if (version > 4) return base::fail(srp_error(SrpErrorKind::UnsupportedVersion));

  if (version >= 3) {
    if (salt.size() != 10) return base::fail(srp_error(SrpErrorKind::InvalidSalt, "wrong size"));
    std::vector<std::uint8_t> salt16(salt.begin(), salt.end());
    std::string_view suffix = srp_salt_suffix();
    salt16.insert(salt16.end(), suffix.begin(), suffix.end());
    auto text = bcrypt_2y(password, salt16,
                          [](std::string e) { return srp_error(SrpErrorKind::BcryptError, std::move(e)); });
    if (!text) return base::fail(std::move(text.error()));
    return x_from_bcrypt(*text, modulus);
  }
  if (version == 1) return legacy_hash(password, *username, modulus);
  if (version == 2) {
    std::string normalized;
    for (char c : *username) {
      if (c == '-' || c == '.' || c == '_') continue;
      normalized.push_back(base::to_ascii_lower(c));
    }
    return legacy_hash(password, normalized, modulus);
  }
  // Version 0: the password becomes base64(SHA-512(lower(username) || password)).
  base::SecretBytes input = base::SecretBytes::from_string(base::to_ascii_lower(*username));
  input.append(base::as_bytes(password));
  base::SecretBytes digest(64);
  unsigned int digest_len = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &digest_len, EVP_sha512(), nullptr);
  base::SecretString replaced = base::base64_encode_secret(digest.span());
  return legacy_hash(replaced.view(), *username, modulus);
}

base::Result<SrpProofs> generate_srp_proofs(std::uint8_t version, std::optional<std::string_view> username,
                                            std::string_view password, std::span<const std::uint8_t> modulus,
                                            std::span<const std::uint8_t> salt,
                                            std::span<const std::uint8_t> server_ephemeral) {
  if (version > 4) return base::fail(srp_error(SrpErrorKind::UnsupportedVersion));
  auto checked = check_srp_modulus(modulus);
  if (!checked) return base::fail(std::move(checked.error()));
  if (server_ephemeral.size() != kSrpLen) return base::fail(srp_error(SrpErrorKind::InvalidServerEphemeral));

  Ctx ctx(BN_CTX_secure_new());
  Bn n = bn_from_le(checked->n);
  Bn n1 = bn_from_le(checked->n_minus_one);
  Mont mont(BN_MONT_CTX_new());
  BN_MONT_CTX_set(mont.get(), n.get(), ctx.get());
  Bn g = bn_new();
  BN_set_word(g.get(), 2);
  SrpBytes g_bytes = bn_to_le(g.get());

  Bn check = bn_new();
  BN_mod_exp_mont(check.get(), g.get(), n1.get(), n.get(), ctx.get(), mont.get());
  if (!BN_is_one(check.get())) {
    return base::fail(srp_error(SrpErrorKind::InvalidModulus, "modulus minus one is not the order of the field"));
  }

  Bn b = bn_from_le(server_ephemeral);
  Bn b_mod = bn_new();
  BN_nnmod(b_mod.get(), b.get(), n.get(), ctx.get());
  if (BN_is_zero(b_mod.get())) return base::fail(srp_error(SrpErrorKind::InvalidServerEphemeral));

  auto x_bytes = hash_srp_password(version, username, password, salt, modulus);
  if (!x_bytes) return base::fail(std::move(x_bytes.error()));
  Bn x = secret_from_le(x_bytes->span());

  Bn k = hash_numbers({g_bytes, checked->n});
  BN_nnmod(k.get(), k.get(), n.get(), ctx.get());
  if (BN_is_zero(k.get())) return base::fail(srp_error(SrpErrorKind::InvalidMultiplier));

  Bn a = bn_new();
  Bn big_a = bn_new();
  Bn u = bn_new();
  SrpBytes a_bytes{};
  bool found = false;
  for (int attempt = 0; attempt < 5 && !found; ++attempt) {
    bool drawn = false;
    for (int draw = 0; draw < 5; ++draw) {
      if (BN_priv_rand_range(a.get(), n1.get()) != 1) return base::fail(srp_error(SrpErrorKind::FailedToGenerateClientSecret));
      if (BN_cmp(a.get(), BN_value_one()) > 0) {
        drawn = true;
        break;
      }
    }
    if (!drawn) return base::fail(srp_error(SrpErrorKind::CannotFindClientSecret));
    BN_set_flags(a.get(), BN_FLG_CONSTTIME);
    BN_mod_exp_mont_consttime(big_a.get(), g.get(), a.get(), n.get(), ctx.get(), mont.get());
    a_bytes = bn_to_le(big_a.get());
    u = hash_numbers({a_bytes, server_ephemeral});
    BN_nnmod(u.get(), u.get(), n1.get(), ctx.get());
    found = !BN_is_zero(u.get());
  }
  if (!found) return base::fail(srp_error(SrpErrorKind::InvalidScramblingParameter));

  // S = (B - k * g^x) ^ (a + u * x) mod N
  Bn gx = bn_new();
  BN_mod_exp_mont_consttime(gx.get(), g.get(), x.get(), n.get(), ctx.get(), mont.get());
  Bn kgx = bn_new();
  BN_mod_mul(kgx.get(), k.get(), gx.get(), n.get(), ctx.get());
  Bn base_value = bn_new();
  BN_mod_sub(base_value.get(), b_mod.get(), kgx.get(), n.get(), ctx.get());
  Bn ux = bn_new();
  BN_mul(ux.get(), u.get(), x.get(), ctx.get());
  Bn exponent = bn_new();
  BN_mod_add(exponent.get(), a.get(), ux.get(), n1.get(), ctx.get());
  BN_set_flags(exponent.get(), BN_FLG_CONSTTIME);
  Bn s = bn_new();
  BN_mod_exp_mont_consttime(s.get(), base_value.get(), exponent.get(), n.get(), ctx.get(), mont.get());
  SrpBytes s_bytes = bn_to_le(s.get());

  SrpProofs proofs{};
  proofs.client_ephemeral = a_bytes;
  SrpBytes b_bytes{};
  std::copy(server_ephemeral.begin(), server_ephemeral.end(), b_bytes.begin());
  {
    base::SecretBytes m1_in;
    m1_in.append(a_bytes);
    m1_in.append(b_bytes);
    m1_in.append(s_bytes);
    proofs.client_proof = expand_hash(m1_in.span());
  }
  {
    base::SecretBytes m2_in;
    m2_in.append(a_bytes);
    m2_in.append(proofs.client_proof);
    m2_in.append(s_bytes);
    proofs.expected_server_proof = expand_hash(m2_in.span());
  }
  base::secure_zero(s_bytes.data(), s_bytes.size());
  return proofs;
}

base::Result<base::SecretString> hash_key_password(std::string_view password, std::span<const std::uint8_t> salt) {
  if (salt.size() != 16) return base::fail(key_hash_error(KeyHashErrorKind::InvalidSalt));
  return bcrypt_2y(password, salt,
                   [](std::string e) { return key_hash_error(KeyHashErrorKind::BcryptError, std::move(e)); });
}

namespace {
constexpr std::string_view kBcryptAlphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
}

std::string bcrypt_base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint32_t c1 = bytes[i++];
    out.push_back(kBcryptAlphabet[c1 >> 2]);
    c1 = (c1 & 0x03) << 4;
    if (i >= bytes.size()) {
      out.push_back(kBcryptAlphabet[c1]);
      break;
    }
    std::uint32_t c2 = bytes[i++];
    c1 |= c2 >> 4;
    out.push_back(kBcryptAlphabet[c1]);
    c1 = (c2 & 0x0f) << 2;
    if (i >= bytes.size()) {
      out.push_back(kBcryptAlphabet[c1]);
      break;
    }
    c2 = bytes[i++];
    c1 |= c2 >> 6;
    out.push_back(kBcryptAlphabet[c1]);
    out.push_back(kBcryptAlphabet[c2 & 0x3f]);
  }
  return out;
}

base::Result<base::Bytes> bcrypt_base64_decode(std::string_view text) {
  if (text.size() % 4 == 1) return base::fail("Invalid length");
  base::Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t v = kBcryptAlphabet.find(text[i]);
    if (v == std::string_view::npos) return base::fail(fmt::format("Invalid symbol {}, offset {}.", static_cast<int>(static_cast<unsigned char>(text[i])), i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace ostrel::srp
