#include "ostrel/openpgp/profile.h"

namespace ostrel::openpgp {

std::string_view context_notation_name() {
  static const std::string name = std::string("context@") + OSTREL_OPENPGP_CONTEXT_DOMAIN;
  return name;
}

std::string_view salt_notation_name() { return OSTREL_OPENPGP_SALT_NOTATION; }

Profile Profile::make_default() {
  Profile p;
  p.read_limit = 52428800;
  p.max_s2k_trials_per_passphrase = 5;
  p.preferred_hash_algorithms = {hash::kSha512, hash::kSha256, hash::kSha3_512, hash::kSha3_256};
  p.preferred_symmetric_algorithms = {sym::kAes256, sym::kAes128};
  p.preferred_compression_algorithms = {compression::kUncompressed, compression::kZlib, compression::kZip};
  p.preferred_aead_ciphersuites = {{sym::kAes256, aead::kGcm}, {sym::kAes256, aead::kEax}, {sym::kAes256, aead::kOcb},
                                   {sym::kAes128, aead::kGcm}, {sym::kAes128, aead::kEax}, {sym::kAes128, aead::kOcb}};
  p.rejected_public_key_algorithms = {pk::kElgamalEncryptSign, pk::kElgamalEncrypt, pk::kDsa};
  p.rejected_curves = {Curve::secp256k1()};
  p.rejected_hash_algorithms = {hash::kMd5, hash::kRipeMd160};
  p.rejected_message_hash_algorithms = {hash::kMd5, hash::kRipeMd160, hash::kSha1};
  p.accepted_critical_notations = {std::string(context_notation_name())};
  p.skesk_s2k = {S2kSetting::Kind::Iterated, hash::kSha256, 224};
  p.secondary_s2k = {S2kSetting::Kind::Iterated, hash::kSha256, 96};
  return p;
}

ProfileRef default_profile() { return std::make_shared<const Profile>(Profile::make_default()); }

const ProfileRef& shared_default_profile() {
  static const ProfileRef profile = default_profile();
  return profile;
}

}  // namespace ostrel::openpgp
