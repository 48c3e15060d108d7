// The OpenPGP provider: the core library's one door to OpenPGP for its own
// data. Eleven coarse operations over plain byte buffers.
//
// Encodings: keys cross this interface as unarmored packets (the two
// operations that import a private key also take it armored); every private
// key handed in is unlocked, except the input of `pgp_import_private_key`;
// messages are read unarmored, except by `pgp_decrypt_and_verify_message`,
// which also takes armored input; everything produced is unarmored, except
// the text of `pgp_armor`.
//
// The provider is stateless: any number of handles may be used at once.
// Every operation completes without suspending; it holds the process's one
// default profile while it runs. Errors carry the OpenPGP layer's error as
// their cause ("... with cause" below) or its text inside the message.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "base/secret.h"

namespace kivo::pgp {

using base::Bytes;
using base::SecretBytes;

// What `pgp_decrypt_and_verify_message` reads: an encrypted message with a
// detached signature over its plaintext (unarmored or armored), or with the
// signatures inside the message.
struct SignedMessage {
  enum class Form { DetachedBinary, DetachedArmored, Inline };
  Form form = Form::Inline;
  Bytes signature;  // the detached forms only
  Bytes message;

  static SignedMessage detached_binary(Bytes signature, Bytes message) {
    return {Form::DetachedBinary, std::move(signature), std::move(message)};
  }
  static SignedMessage detached_armored(Bytes signature, Bytes message) {
    return {Form::DetachedArmored, std::move(signature), std::move(message)};
  }
  static SignedMessage inline_signed(Bytes message) { return {Form::Inline, {}, std::move(message)}; }
};

// The input of `pgp_armor`: the bytes and the block they form.
struct ArmorInput {
  enum class Kind { Message, Signature, PrivateKey, PublicKey };
  Kind kind = Kind::Message;
  Bytes data;
};

struct GeneratedKeyPair {
  SecretBytes private_key;  // unlocked, unarmored
  Bytes public_key;         // unarmored
};

class PgpProvider {
 public:
  virtual ~PgpProvider() = default;

  // Encrypts to one recipient (a public key, or a private key whose public
  // part is used). Errors: "Error importing public key", "Could not encrypt
  // data" (with cause).
  virtual boost::asio::awaitable<base::Result<Bytes>> pgp_encrypt(SecretBytes data, Bytes public_key) = 0;

  // Encrypts to one recipient with an inline signature by `private_key`;
  // `signature_context` becomes a critical context notation. Errors: "Error
  // importing public key", "Could not import key", "Could not encrypt and
  // sign data" (with cause).
  virtual boost::asio::awaitable<base::Result<Bytes>> pgp_encrypt_and_sign(
      SecretBytes data, Bytes public_key, SecretBytes private_key, std::optional<std::string> signature_context) = 0;

  // A detached binary-document signature. Errors: "Could not import key",
  // "Could not sign data" (with cause).
  virtual boost::asio::awaitable<base::Result<Bytes>> pgp_sign(SecretBytes data, SecretBytes private_key) = 0;

  // Decrypts an unarmored message with any of the keys; signatures are not
  // looked at. Errors: "Error importing private key", "Could not decrypt
  // data" (with cause).
  virtual boost::asio::awaitable<base::Result<SecretBytes>> pgp_decrypt(Bytes message,
                                                                        std::vector<SecretBytes> private_keys) = 0;

  // Decrypts an unarmored message and requires a valid inline signature by
  // one of `public_keys` (with the context, when given, required). Errors as
  // `pgp_decrypt`, "Could not import key" (with cause) for a public key, and
  // "Error verifying signature" (no cause; the plaintext is wiped).
  virtual boost::asio::awaitable<base::Result<SecretBytes>> pgp_decrypt_and_verify(
      Bytes message, std::vector<SecretBytes> private_keys, std::vector<Bytes> public_keys,
      std::optional<std::string> signature_context) = 0;

  // As `pgp_decrypt_and_verify` for a message armored or not, with its
  // signature detached or inline.
  virtual boost::asio::awaitable<base::Result<SecretBytes>> pgp_decrypt_and_verify_message(
      SignedMessage message, std::vector<SecretBytes> private_keys, std::vector<Bytes> public_keys,
      std::optional<std::string> signature_context) = 0;

  // One armored block of the input's kind. Error: "Error armoring data: {}".
  virtual boost::asio::awaitable<base::Result<std::string>> pgp_armor(ArmorInput input) = 0;

  // The body of one armored block of any type. Error: "Error unarmoring
  // data: {}".
  virtual boost::asio::awaitable<base::Result<Bytes>> pgp_unarmor(Bytes armored) = 0;

  // A locked key (armored or not) unlocked with the passphrase, returned as
  // unarmored packets with unprotected secrets. Error: "Could not import
  // private key" (with cause), or the export error itself.
  virtual boost::asio::awaitable<base::Result<SecretBytes>> pgp_import_private_key(Bytes private_key,
                                                                                   SecretBytes passphrase) = 0;

  // The public key of an unlocked private key (armored or not). Errors:
  // "Could not import private key", "Could not get public key from private
  // key", "Could not export public key" (with cause).
  virtual boost::asio::awaitable<base::Result<Bytes>> pgp_public_key_from_private_key(SecretBytes private_key) = 0;

  // A new key with the user ID "name <email>" ("<email>" without a name, the
  // name alone without an e-mail address). Errors: "Error generating key
  // pair: {}", "Error exporting private key: {}", "Error obtaining public
  // key: {}", "Error exporting public key: {}".
  virtual boost::asio::awaitable<base::Result<GeneratedKeyPair>> pgp_generate_key(std::string name,
                                                                                  std::string email) = 0;
};

// A shared handle to the provider of this library.
std::shared_ptr<PgpProvider> native_pgp_provider();

}  // namespace kivo::pgp
