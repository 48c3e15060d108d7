#include "kivo/pgp/native.h"

#include <limits>

#include "base/log.h"
#include "ostrel/openpgp/armor.h"
#include "ostrel/openpgp/key.h"
#include "ostrel/openpgp/keygen.h"
#include "ostrel/openpgp/message.h"
#include "ostrel/openpgp/sign.h"
#include "ostrel/openpgp/verify.h"

namespace kivo::pgp {
namespace {

namespace op = ostrel::openpgp;
using base::Error;

template <class E>
std::unexpected<Error> with_cause(std::string message, const E& cause) {
  return std::unexpected(op::OpenPgpError::of(cause).to_error().context(std::move(message)));
}
std::unexpected<Error> with_cause_top(std::string message, const op::OpenPgpError& cause) {
  return std::unexpected(cause.to_error().context(std::move(message)));
}

// Signature times up to a minute ahead of the local clock still verify.
std::uint64_t decryption_date(std::uint64_t now) {
  return now > std::numeric_limits<std::uint64_t>::max() - 60 ? now : now + 60;
}

base::Result<std::vector<op::PrivateKey>> import_private_keys(const std::vector<SecretBytes>& keys) {
  std::vector<op::PrivateKey> out;
  for (const auto& k : keys) {
    auto key = op::import_private_key(k.span(), op::DataEncoding::Binary);
    if (!key) return with_cause("Error importing private key", key.error());
    out.push_back(std::move(*key));
  }
  return out;
}

base::Result<std::vector<op::PublicKey>> import_public_keys(const std::vector<Bytes>& keys) {
  std::vector<op::PublicKey> out;
  for (const auto& k : keys) {
    auto key = op::import_public_key(k, op::DataEncoding::Binary);
    if (!key) return with_cause("Could not import key", key.error());
    out.push_back(std::move(*key));
  }
  return out;
}

op::Decryptor new_decryptor(const std::vector<op::PrivateKey>& keys) {
  op::Decryptor d(op::shared_default_profile());
  d.accept_forwarding_keys = true;
  d.date = decryption_date(op::local_time_now());
  for (const auto& k : keys) d.decryption_keys.push_back(&k);
  return d;
}

SecretBytes take_plaintext(op::VerifiedData& data) { return std::move(data.plaintext); }

base::Result<SecretBytes> decrypt_and_verify(op::Decryptor& d, std::span<const std::uint8_t> message,
                                             op::DataEncoding encoding) {
  auto out = op::decrypt(d, message, encoding);
  if (!out) return with_cause_top("Could not decrypt data", out.error());
  if (!out->verification.ok()) {
    LOG_WARN("kivo::pgp::native", "Error verifying signature: {}", out->verification.to_verification_error().debug());
    return std::unexpected(Error("Error verifying signature"));
  }
  return take_plaintext(*out);
}

class NativePgpProvider final : public PgpProvider {
 public:
  boost::asio::awaitable<base::Result<Bytes>> pgp_encrypt(SecretBytes data, Bytes public_key) override {
    co_return encrypt(data, public_key, nullptr, std::nullopt);
  }

  boost::asio::awaitable<base::Result<Bytes>> pgp_encrypt_and_sign(SecretBytes data, Bytes public_key,
                                                                   SecretBytes private_key,
                                                                   std::optional<std::string> context) override {
    co_return encrypt(data, public_key, &private_key, std::move(context));
  }

  boost::asio::awaitable<base::Result<Bytes>> pgp_sign(SecretBytes data, SecretBytes private_key) override {
    co_return sign(data, private_key);
  }

  boost::asio::awaitable<base::Result<SecretBytes>> pgp_decrypt(Bytes message,
                                                                std::vector<SecretBytes> private_keys) override {
    co_return decrypt_only(message, private_keys);
  }

  boost::asio::awaitable<base::Result<SecretBytes>> pgp_decrypt_and_verify(
      Bytes message, std::vector<SecretBytes> private_keys, std::vector<Bytes> public_keys,
      std::optional<std::string> context) override {
    co_return verify_message(op::DataEncoding::Binary, message, std::nullopt, private_keys, public_keys, context);
  }

  boost::asio::awaitable<base::Result<SecretBytes>> pgp_decrypt_and_verify_message(
      SignedMessage message, std::vector<SecretBytes> private_keys, std::vector<Bytes> public_keys,
      std::optional<std::string> context) override {
    std::optional<op::DetachedSignatureInput> detached;
    if (message.form != SignedMessage::Form::Inline)
      detached = op::DetachedSignatureInput{op::DetachedSignatureInput::Kind::Plain, std::move(message.signature),
                                            message.form == SignedMessage::Form::DetachedBinary
                                                ? op::DataEncoding::Binary
                                                : op::DataEncoding::Armored};
    co_return verify_message(op::DataEncoding::Auto, message.message, std::move(detached), private_keys, public_keys,
                             context);
  }

  boost::asio::awaitable<base::Result<std::string>> pgp_armor(ArmorInput input) override {
    op::ArmorBlockType type = op::ArmorBlockType::message();
    switch (input.kind) {
      case ArmorInput::Kind::Message: type = op::ArmorBlockType::message(); break;
      case ArmorInput::Kind::Signature: type = op::ArmorBlockType::signature(); break;
      case ArmorInput::Kind::PrivateKey: type = op::ArmorBlockType::private_key(); break;
      case ArmorInput::Kind::PublicKey: type = op::ArmorBlockType::public_key(); break;
    }
    auto text = op::armor(input.data, type);
    if (!text) co_return std::unexpected(Error("Error armoring data: " + op::OpenPgpError::of(text.error()).text()));
    co_return std::move(*text);
  }

  boost::asio::awaitable<base::Result<Bytes>> pgp_unarmor(Bytes armored) override {
    auto body = op::unarmor(armored, std::nullopt);
    if (!body) co_return std::unexpected(Error("Error unarmoring data: " + op::OpenPgpError::of(body.error()).text()));
    Bytes out;
    out.reserve(armored.size());
    out.assign(body->begin(), body->end());
    co_return out;
  }

  boost::asio::awaitable<base::Result<SecretBytes>> pgp_import_private_key(Bytes private_key,
                                                                           SecretBytes passphrase) override {
    auto key = op::import_and_unlock_private_key(private_key, passphrase.span(), op::DataEncoding::Auto);
    if (!key) co_return with_cause("Could not import private key", key.error());
    auto bytes = op::export_private_key(*key, op::ExportForm::Binary);
    if (!bytes) co_return std::unexpected(op::OpenPgpError::of(bytes.error()).to_error());
    SecretBytes out(*bytes);
    base::secure_zero(bytes->data(), bytes->size());
    co_return out;
  }

  boost::asio::awaitable<base::Result<Bytes>> pgp_public_key_from_private_key(SecretBytes private_key) override {
    auto key = op::import_private_key(private_key.span(), op::DataEncoding::Auto);
    if (!key) co_return with_cause("Could not import private key", key.error());
    op::PublicKey pub = op::public_key_of(*key);
    auto bytes = op::export_public_key(pub, op::ExportForm::Binary);
    if (!bytes) co_return with_cause("Could not export public key", bytes.error());
    co_return std::move(*bytes);
  }

  boost::asio::awaitable<base::Result<GeneratedKeyPair>> pgp_generate_key(std::string name,
                                                                          std::string email) override {
    op::KeyGenerator gen(op::shared_default_profile());
    std::uint64_t now = op::local_time_now();
    gen.creation_time = std::uint32_t(now < 60 ? now : now - 60);
    std::string uid = name.empty() ? "<" + email + ">" : email.empty() ? name : name + " <" + email + ">";
    gen.user_ids.push_back(uid);
    auto key = op::generate_key(gen);
    if (!key) co_return std::unexpected(Error("Error generating key pair: " + op::OpenPgpError::of(key.error()).text()));
    auto priv = op::export_private_key(*key, op::ExportForm::Binary);
    if (!priv) co_return std::unexpected(Error("Error exporting private key: " + op::OpenPgpError::of(priv.error()).text()));
    op::PublicKey pub = op::public_key_of(*key);
    auto pub_bytes = op::export_public_key(pub, op::ExportForm::Binary);
    if (!pub_bytes)
      co_return std::unexpected(Error("Error exporting public key: " + op::OpenPgpError::of(pub_bytes.error()).text()));
    GeneratedKeyPair out{SecretBytes(*priv), std::move(*pub_bytes)};
    base::secure_zero(priv->data(), priv->size());
    co_return out;
  }

 private:
  static base::Result<Bytes> encrypt(const SecretBytes& data, const Bytes& public_key, const SecretBytes* signing_key,
                                     std::optional<std::string> context) {
    auto pub = op::import_public_key(public_key, op::DataEncoding::Binary);
    if (!pub) return with_cause("Error importing public key", pub.error());
    std::optional<op::PrivateKey> signer;
    if (signing_key) {
      auto key = op::import_private_key(signing_key->span(), op::DataEncoding::Binary);
      if (!key) return with_cause("Could not import key", key.error());
      signer = std::move(*key);
    }
    op::Encryptor enc(op::shared_default_profile());
    enc.signer.signing_time = op::local_time_now();
    enc.recipients.push_back(&pub->cert());
    if (signer) {
      enc.signer.signing_keys.push_back(&*signer);
      if (context) enc.signer.context = op::SigningContext{*context, true};
    }
    auto out = op::encrypt_message(enc, data.span());
    if (!out) return with_cause_top(signer ? "Could not encrypt and sign data" : "Could not encrypt data", out.error());
    return std::move(out->message);
  }

  static base::Result<Bytes> sign(const SecretBytes& data, const SecretBytes& private_key) {
    auto key = op::import_private_key(private_key.span(), op::DataEncoding::Binary);
    if (!key) return with_cause("Could not import key", key.error());
    op::Signer signer(op::shared_default_profile());
    signer.signing_time = op::local_time_now();
    signer.signing_keys.push_back(&*key);
    auto sigs = op::make_detached_signatures(signer, data.span());
    if (!sigs) return with_cause("Could not sign data", sigs.error());
    auto bytes = op::write_detached_signatures(*sigs, true);
    if (!bytes) return with_cause("Could not sign data", bytes.error());
    return std::move(*bytes);
  }

  static base::Result<SecretBytes> decrypt_only(const Bytes& message, const std::vector<SecretBytes>& private_keys) {
    auto keys = import_private_keys(private_keys);
    if (!keys) return std::unexpected(keys.error());
    op::Decryptor d = new_decryptor(*keys);
    auto out = op::decrypt(d, message, op::DataEncoding::Binary);
    if (!out) return with_cause_top("Could not decrypt data", out.error());
    return take_plaintext(*out);
  }

  static base::Result<SecretBytes> verify_message(op::DataEncoding encoding, const Bytes& message,
                                                  std::optional<op::DetachedSignatureInput> detached,
                                                  const std::vector<SecretBytes>& private_keys,
                                                  const std::vector<Bytes>& public_keys,
                                                  const std::optional<std::string>& context) {
    auto keys = import_private_keys(private_keys);
    if (!keys) return std::unexpected(keys.error());
    auto pubs = import_public_keys(public_keys);
    if (!pubs) return std::unexpected(pubs.error());
    op::Decryptor d = new_decryptor(*keys);
    for (const auto& p : *pubs) d.verification_keys.push_back(&p);
    if (context) d.verification_context = op::VerificationContext{*context, true, std::nullopt};
    d.detached_signature = std::move(detached);
    return decrypt_and_verify(d, message, encoding);
  }
};

}  // namespace

std::shared_ptr<PgpProvider> native_pgp_provider() { return std::make_shared<NativePgpProvider>(); }

}  // namespace kivo::pgp
