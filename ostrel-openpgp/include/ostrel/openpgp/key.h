// OpenPGP keys: a primary key with its user IDs, sub-keys and signatures.
//
// `PublicKey` holds a certificate (public parts only); `PrivateKey` also holds
// secret parts, each plain, encrypted (locked) or GNU-dummy (no material).
// Keys are values: importing, unlocking and selecting never change a key in
// place. The selections return references into the key they were given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/secret.h"
#include "ostrel/openpgp/armor.h"
#include "ostrel/openpgp/error.h"
#include "ostrel/openpgp/packet.h"
#include "ostrel/openpgp/profile.h"

namespace ostrel::openpgp {

// The current Unix time in whole seconds; 0 when the clock is before 1970.
std::uint64_t local_time_now();

// One primary key or sub-key with its secret part, if any.
struct KeyPart {
  PublicKeyPacket pub;
  bool has_secret = false;
  SecretKeyProtection protection;             // as read; usage 0 when plain
  std::optional<SecretKeyMaterial> material;  // plain or unlocked material

  KeyId key_id() const { return pub.key_id(); }
  Fingerprint fingerprint() const { return pub.fingerprint(); }
  KeyIdentifier identifier() const { return KeyIdentifier::both(key_id(), fingerprint()); }
  bool is_gnu_dummy() const { return has_secret && !material && protection.s2k.is_gnu_dummy(); }
  bool is_locked() const { return has_secret && !material && !protection.s2k.is_gnu_dummy(); }
  KeyPart clone() const;
};

struct UserIdEntry {
  Bytes value;
  bool attribute = false;  // a user attribute packet
  std::vector<SignaturePacket> signatures;
};

struct SubkeyEntry {
  KeyPart key;
  std::vector<SignaturePacket> signatures;
};

struct Certificate {
  KeyPart primary;
  std::vector<SignaturePacket> direct_signatures;
  std::vector<UserIdEntry> user_ids;
  std::vector<SubkeyEntry> subkeys;

  static Result<Certificate> parse(std::span<const std::uint8_t> packets);
  // The packets: secret key packets where a part has a secret.
  Bytes write() const;
  Certificate public_only() const;
  Certificate clone() const;
  std::uint8_t version() const { return primary.pub.version; }
  bool has_secrets() const;
};

class PublicKey {
 public:
  explicit PublicKey(Certificate cert) : cert_(std::move(cert)) {}
  const Certificate& cert() const { return cert_; }
  KeyId key_id() const { return cert_.primary.key_id(); }
  Fingerprint fingerprint() const { return cert_.primary.fingerprint(); }
  std::uint8_t version() const { return cert_.version(); }

 private:
  Certificate cert_;
};

class PrivateKey {
 public:
  explicit PrivateKey(Certificate cert) : cert_(std::move(cert)) {}
  PrivateKey(PrivateKey&&) = default;
  PrivateKey& operator=(PrivateKey&&) = default;
  PrivateKey clone() const { return PrivateKey(cert_.clone()); }
  const Certificate& cert() const { return cert_; }
  KeyId key_id() const { return cert_.primary.key_id(); }
  Fingerprint fingerprint() const { return cert_.primary.fingerprint(); }
  std::uint8_t version() const { return cert_.version(); }

 private:
  Certificate cert_;
};

enum class ExportForm { Binary, Armored };

// ---- import and export ------------------------------------------------------

Expected<PublicKey, KeyOperationError> import_public_key(std::span<const std::uint8_t> data, DataEncoding encoding);
// A private key whose secret parts are all plain or GNU-dummy.
Expected<PrivateKey, KeyOperationError> import_private_key(std::span<const std::uint8_t> data, DataEncoding encoding);
// A locked private key, unlocked with the passphrase.
Expected<PrivateKey, KeyOperationError> import_and_unlock_private_key(std::span<const std::uint8_t> data,
                                                                      std::span<const std::uint8_t> passphrase,
                                                                      DataEncoding encoding);
PublicKey public_key_of(const PrivateKey& key);
Expected<Bytes, KeyOperationError> export_private_key(const PrivateKey& key, ExportForm form);
Expected<Bytes, KeyOperationError> export_public_key(const PublicKey& key, ExportForm form);

// Decrypts the secret part of one key part (tag: 5 for a primary key, 7 for
// a sub-key; it is bound into AEAD protection).
Result<SecretKeyMaterial> decrypt_secret_part(const KeyPart& part, std::uint8_t packet_tag,
                                              std::span<const std::uint8_t> passphrase);

// ---- validity and selection ------------------------------------------------

using CheckTime = std::optional<std::uint64_t>;

enum class SigningUse { Signing, Certification };

// A chosen key part with the signature that certifies it.
struct SelectedKey {
  const KeyPart* key = nullptr;
  const SignaturePacket* certification = nullptr;
  bool is_primary = false;
};

// Whether `sig` names `key` as its issuer (fingerprint first, then key ID).
bool signature_issued_by(const SignaturePacket& sig, const PublicKeyPacket& key);

Expected<void, SignatureValidityError> check_signature_validity(CheckTime time, const SignaturePacket& sig,
                                                                const Profile& profile);
Expected<const SignaturePacket*, SelfCertificationError> select_user_self_certification(const UserIdEntry& user_id,
                                                                                       const PublicKeyPacket& primary,
                                                                                       CheckTime time,
                                                                                       const Profile& profile);
Expected<const SignaturePacket*, SelfCertificationError> select_primary_self_certification(const Certificate& key,
                                                                                          CheckTime time,
                                                                                          const Profile& profile);
Expected<const SignaturePacket*, SelfCertificationError> check_subkey_binding(const SubkeyEntry& subkey,
                                                                             const PublicKeyPacket& primary,
                                                                             CheckTime time, const Profile& profile);
Expected<void, KeyRequirementError> check_key_requirements(const PublicKeyPacket& key, const Profile& profile);
Expected<void, KeyRequirementError> check_signing_usage(const PublicKeyPacket& key, const SignaturePacket* certification,
                                                        const Profile& profile, SigningUse use);
Expected<void, KeyRequirementError> check_encryption_usage(const PublicKeyPacket& key,
                                                           const SignaturePacket* certification,
                                                           const Profile& profile, int mode);

// The primary key's self-certification, revocation and lifetime at `time`.
Expected<const SignaturePacket*, KeyValidationError> check_primary_key_validity(const Certificate& key, CheckTime time,
                                                                               const Profile& profile);

Expected<SelectedKey, KeyValidationError> select_signing_key(const Certificate& key, CheckTime time,
                                                             std::optional<KeyId> wanted, SigningUse use,
                                                             const Profile& profile);
Expected<SelectedKey, KeyValidationError> select_encryption_key(const Certificate& key, CheckTime time,
                                                                const Profile& profile, int mode);
Expected<std::vector<SelectedKey>, KeyValidationError> select_verification_keys(
    const Certificate& key, CheckTime time, const std::vector<KeyIdentifier>& wanted, SigningUse use,
    const Profile& profile);

}  // namespace ostrel::openpgp
