// SSH keys and the OpenSSH private-key file ("openssh-key-v1").
//
// The file is PEM armour with the label "OPENSSH PRIVATE KEY" around base64
// lines of 70 characters. The armoured bytes are:
//
//   "openssh-key-v1" and a zero byte
//   string  cipher name            "none", "aes256-ctr", ...
//   string  key-derivation name    "none" or "bcrypt"
//   string  key-derivation options empty, or: string salt, uint32 rounds
//   uint32  number of keys         always 1
//   string  public key             the key's wire blob
//   string  private section        encrypted unless the cipher is "none"
//   [tag]                          the cipher's tag, for the AEAD ciphers
//
// The private section, once decrypted, holds two equal random 32-bit check
// numbers (a wrong passphrase shows as a mismatch), then the key: its type
// name, the type's public and private fields, the comment; then padding
// 1, 2, 3, ... up to the cipher's block size (8 without a cipher). With
// bcrypt the cipher's key and IV are bcrypt_pbkdf(passphrase, salt, rounds).
//
// Fields per type (RFC 4253, RFC 5656, the OpenSSH protocol notes):
//   ssh-ed25519                  string public(32), string seed||public(64)
//   ssh-rsa                      mpint n, e, d, iqmp, p, q
//   ecdsa-sha2-nistp{256,384,521} string curve, string point, mpint scalar
//   ssh-dss                      mpint p, q, g, y, x
//   sk-ssh-ed25519@openssh.com   string public, string application,
//                                byte flags, string handle, string reserved
//   sk-ecdsa-sha2-nistp256@openssh.com string curve, string point,
//                                string application, byte flags,
//                                string handle, string reserved
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/result.h"
#include "base/secret.h"

namespace kivo::ssh {

class WireReader;
class WireWriter;

// The error kinds of SSH key handling, tagged on the `base::Error` that
// carries the message (`error.find<SshKeyError>()`).
struct SshKeyError {
  enum class Kind { InvalidPublicKey, InvalidPrivateKey, GenerationFailed, InvalidPassword };
  Kind kind;
  std::string message;

  // The kind's name and the message as a quoted, escaped literal:
  // GenerationFailed("RSA key generation failed").
  std::string debug_text() const;
};

// An error of `kind` whose message is `message`.
base::Error ssh_key_error(SshKeyError::Kind kind, std::string message);

// A public key: its algorithm name, its wire blob and a comment.
struct PublicKey {
  std::string algorithm;
  base::Bytes blob;
  std::string comment;

  // The OpenSSH one-line form "ALGORITHM BASE64" followed by " COMMENT" when
  // the comment is not empty; no line end.
  std::string to_openssh() const;
  bool operator==(const PublicKey&) const = default;
};

// Reads the wire blob of a public key of a known type and checks its fields.
base::Result<PublicKey> read_public_key_blob(std::span<const std::uint8_t> blob);

// A private key in the clear: its type, the type's fields as the private
// section writes them (table above) and its comment.
class KeyPair {
 public:
  // Checks `fields` against the type's layout (nothing left over; for
  // Ed25519 the public half of the secret must be the public key) and
  // derives the public key.
  static base::Result<KeyPair> from_fields(std::string_view algorithm, base::SecretBytes fields,
                                           std::string comment);

  const std::string& algorithm() const { return public_key_.algorithm; }
  // The public key, with this key's comment.
  const PublicKey& public_key() const { return public_key_; }
  std::span<const std::uint8_t> fields() const { return fields_.span(); }
  const std::string& comment() const { return public_key_.comment; }
  void set_comment(std::string comment) { public_key_.comment = std::move(comment); }

  KeyPair clone() const { return KeyPair(public_key_, fields_.clone()); }

 private:
  KeyPair(PublicKey public_key, base::SecretBytes fields)
      : public_key_(std::move(public_key)), fields_(std::move(fields)) {}
  PublicKey public_key_;
  base::SecretBytes fields_;
};

// Reads a key as the agent protocol carries it (and the private section
// holds it): its type name, the type's private fields and its comment.
base::Result<KeyPair> read_key_pair(WireReader& in);
// Writes a key in that form.
void write_key_pair(WireWriter& out, const KeyPair& key);

// An OpenSSH certificate ("...-cert-v01@openssh.com", PROTOCOL.certkeys):
// its type name, its blob, the public key it certifies (without comment)
// and its key identifier. Its validity and signature are not checked here.
struct Certificate {
  std::string algorithm;
  base::Bytes blob;
  PublicKey key;
  std::string key_id;
};

// Whether `algorithm` names a certificate type.
bool is_certificate_algorithm(std::string_view algorithm);
// Reads a certificate blob of the Ed25519, RSA, ECDSA or DSA kinds.
base::Result<Certificate> read_certificate_blob(std::span<const std::uint8_t> blob);
// Reads what follows the type name of a certificate in an agent add
// request: string certificate, then the private fields of its key that the
// certificate does not already hold. The comment is left to the caller.
base::Result<Certificate> read_certificate_private_fields(std::string_view algorithm, WireReader& in);

// One key in the OpenSSH private-key container, encrypted or not.
class PrivateKey {
 public:
  // The key unencrypted (cipher and key derivation "none").
  static PrivateKey unencrypted(KeyPair key);
  // The key encrypted with `passphrase`: aes256-ctr under bcrypt_pbkdf with a
  // fresh 16-byte salt and 16 rounds. An empty passphrase cannot be used
  // (bcrypt_pbkdf takes none) and fails.
  static base::Result<PrivateKey> encrypted(const KeyPair& key, std::string_view passphrase);

  // The public key. Its comment is the key's when the key is readable
  // without a passphrase, else empty (the comment is inside the encrypted
  // section).
  const PublicKey& public_key() const { return public_key_; }
  bool is_encrypted() const { return cipher_ != "none"; }
  const std::string& cipher() const { return cipher_; }
  const std::string& kdf() const { return kdf_; }
  // The key pair of an unencrypted key; null when encrypted.
  const KeyPair* key_pair() const { return key_pair_ ? &*key_pair_ : nullptr; }

  // The key pair: decrypted with `passphrase` when the key is encrypted (the
  // passphrase is not used otherwise). A wrong passphrase fails with the kind
  // InvalidPassword; a damaged section with InvalidPrivateKey; a cipher this
  // program does not implement with InvalidPrivateKey too.
  base::Result<KeyPair> decrypt(std::string_view passphrase) const;

  // The file text: the armour, base64 lines of 70 characters, LF line ends,
  // a final line end.
  base::SecretString to_openssh() const;

 private:
  friend base::Result<PrivateKey> read_openssh_private_key(std::string_view text);
  PrivateKey() = default;

  std::string cipher_ = "none";
  std::string kdf_ = "none";
  base::Bytes kdf_options_;
  PublicKey public_key_;
  base::SecretBytes section_;  // as stored: encrypted unless cipher_ is "none"
  base::Bytes tag_;            // the AEAD tag after the section, if any
  std::optional<KeyPair> key_pair_;
};

// Reads an OpenSSH private-key file: the armour strictly (the label, lines of
// exactly 70 characters but the last, LF or CRLF line ends; white space only
// around the armour), then the container. An unencrypted key's section is
// read and checked in full; an encrypted one's is kept as it is.
base::Result<PrivateKey> read_openssh_private_key(std::string_view text);

}  // namespace kivo::ssh
