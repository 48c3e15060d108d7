// The settings record of the OpenPGP layer: algorithm preferences written
// into packets, what checks refuse or accept, and the limits of decryption.
// A profile is immutable once built and shared by reference counting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/openpgp/types.h"

namespace ostrel::openpgp {

// The name of the signature context notation: "context@" and the maker's
// domain, 17 bytes in all (the domain is a build setting).
std::string_view context_notation_name();
// The name of the salt notation added to signatures of keys below version 6.
std::string_view salt_notation_name();

struct AeadCiphersuite {
  std::uint8_t symmetric = sym::kAes256;
  std::uint8_t mode = aead::kGcm;
  bool operator==(const AeadCiphersuite&) const = default;
};

// An S2K setting: iterated and salted (hash, coded count; fresh 8-byte salt
// each use) or Argon2 (t, p, encoded m; fresh 16-byte salt each use).
struct S2kSetting {
  enum class Kind { Iterated, Argon2 };
  Kind kind = Kind::Iterated;
  std::uint8_t hash = hash::kSha256;
  std::uint8_t count = 224;
  std::uint8_t t = 0, p = 0, m = 0;
};

struct Profile {
  std::optional<std::size_t> read_limit;
  std::optional<std::size_t> max_s2k_trials_per_passphrase;
  std::vector<std::uint8_t> preferred_hash_algorithms;
  std::vector<std::uint8_t> preferred_symmetric_algorithms;
  std::vector<std::uint8_t> preferred_compression_algorithms;
  std::vector<AeadCiphersuite> preferred_aead_ciphersuites;
  std::vector<std::uint8_t> rejected_public_key_algorithms;
  std::vector<Curve> rejected_curves;
  std::set<std::uint8_t> rejected_hash_algorithms;
  std::set<std::uint8_t> rejected_message_hash_algorithms;
  std::set<std::string> accepted_critical_notations;
  std::size_t min_rsa_bits = 1023;
  std::size_t max_signatures_verified = 16;
  std::optional<AeadCiphersuite> aead_ciphersuite;
  std::uint8_t hash_algorithm = hash::kSha512;
  std::uint8_t symmetric_algorithm = sym::kAes256;
  std::uint8_t compression_algorithm = compression::kUncompressed;
  bool ignore_key_flags = false;
  bool retry_future_key_selection = true;
  bool skip_encryption_key_time_checks = true;
  bool accept_signing_flag_for_encryption = true;
  std::uint8_t aead_chunk_size = 12;
  S2kSetting skesk_s2k;
  S2kSetting secondary_s2k;

  // The default values.
  static Profile make_default();
};

using ProfileRef = std::shared_ptr<const Profile>;

// The default profile in a new shared allocation.
ProfileRef default_profile();
// One default profile per process, built on first use.
const ProfileRef& shared_default_profile();

}  // namespace ostrel::openpgp
