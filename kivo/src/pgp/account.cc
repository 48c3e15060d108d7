#include "kivo/pgp/account.h"

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "ostrel/openpgp/armor.h"
#include "ostrel/openpgp/key.h"
#include "ostrel/openpgp/message.h"
#include "ostrel/openpgp/verify.h"
#include "ostrel/srp/srp.h"

namespace kivo::pgp {
namespace {

namespace op = ostrel::openpgp;
using base::Error;
using base::SecretBytes;

constexpr const char* kTarget = "kivo::pgp::account";

std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct OpenedKey {
  std::string key_id;
  op::PrivateKey private_key;
  op::PublicKey public_key;
};

// One passphrase tried on every key of the list.
void unlock_keys_with_passphrase(const std::vector<AccountKey>& keys, std::span<const std::uint8_t> passphrase,
                                 std::vector<OpenedKey>& opened, std::vector<KeyUnlockFailure>& failures) {
  for (const AccountKey& key : keys) {
    auto unlocked = op::import_and_unlock_private_key(text_bytes(key.private_key), passphrase, op::DataEncoding::Armored);
    if (!unlocked) {
      failures.push_back({KeyUnlockFailure::Kind::Unlock, key.id, op::OpenPgpError::of(unlocked.error()).debug()});
      continue;
    }
    op::PublicKey pub = op::public_key_of(*unlocked);
    opened.push_back({key.id, std::move(*unlocked), std::move(pub)});
  }
}

SecretBytes secret_of(base::Bytes bytes) {
  SecretBytes out(bytes);
  base::secure_zero(bytes.data(), bytes.size());
  return out;
}

// The outcome of one attempt to open an address key with one user key.
base::Result<SecretBytes> detached_attempt(const api::Key& address_key, const SecretBytes& user_private,
                                           const std::vector<const op::PublicKey*>& verification_keys) {
  auto user = op::import_private_key(user_private.span(), op::DataEncoding::Auto);
  if (!user) return std::unexpected(Error("Error importing private key"));
  op::Decryptor d(op::shared_default_profile());
  d.decryption_keys.push_back(&*user);
  auto token = op::decrypt(d, text_bytes(*address_key.token), op::DataEncoding::Armored);
  if (!token) return std::unexpected(token.error().to_error().context("Error decrypting address token"));
  op::Verifier v(op::shared_default_profile());
  v.verification_keys = verification_keys;
  auto result = op::verify_detached(v, token->plaintext.span(), text_bytes(*address_key.signature),
                                    op::DataEncoding::Armored);
  if (!result.ok()) return std::unexpected(Error("Signature does not match: " + result.to_verification_error().text()));
  auto key = op::import_and_unlock_private_key(text_bytes(address_key.private_key), token->plaintext.span(),
                                               op::DataEncoding::Armored);
  if (!key) return std::unexpected(op::OpenPgpError::of(key.error()).to_error().context("Error importing private address key"));
  auto bytes = op::export_private_key(*key, op::ExportForm::Binary);
  if (!bytes) return std::unexpected(op::OpenPgpError::of(bytes.error()).to_error().context("Error exporting private key"));
  return secret_of(std::move(*bytes));
}

base::Result<SecretBytes> embedded_attempt(const api::Key& address_key, const SecretBytes& user_private,
                                           const std::vector<const op::PublicKey*>& verification_keys) {
  auto user = op::import_private_key(user_private.span(), op::DataEncoding::Binary);
  if (!user) return std::unexpected(op::OpenPgpError::of(user.error()).to_error().context("Error importing private user key"));
  op::Decryptor d(op::shared_default_profile());
  d.decryption_keys.push_back(&*user);
  d.verification_keys = verification_keys;
  auto token = op::decrypt(d, text_bytes(*address_key.token), op::DataEncoding::Armored);
  if (!token)
    return std::unexpected(token.error().to_error().context("Error decrypting and verifying address key token"));
  if (!token->verification.ok()) {
    auto err = token->verification.to_verification_error();
    LOG_WARN(kTarget, "Error verifying address passphrase signature: {}", err.text());
    return std::unexpected(err.to_error());
  }
  auto key = op::import_and_unlock_private_key(text_bytes(address_key.private_key), token->plaintext.span(),
                                               op::DataEncoding::Auto);
  if (!key)
    return std::unexpected(
        op::OpenPgpError::of(key.error()).to_error().context("Error importing private address key for unlock with passphrase"));
  auto bytes = op::export_private_key(*key, op::ExportForm::Binary);
  if (!bytes) return std::unexpected(op::OpenPgpError::of(bytes.error()).to_error().context("Error exporting private key"));
  return secret_of(std::move(*bytes));
}

class NativeAccountCrypto final : public AccountCrypto, public std::enable_shared_from_this<NativeAccountCrypto> {
 public:
  boost::asio::awaitable<base::Result<KeyPassphraseMap>> derive_key_passphrases(std::vector<api::KeySaltResponse> salts,
                                                                                SecretBytes password) override {
    const std::vector<api::KeySaltResponse> lookup = salts;
    KeyPassphraseMap out;
    for (const auto& record : salts) {
      if (!record.key_salt) continue;
      auto pass = derive_key_passphrase(lookup, record.id, password.span());
      if (!pass) co_return std::unexpected(Error::of(pass.error(), pass.error().text()).context("Failed to get salt for key"));
      out.insert_or_assign(record.id, std::move(*pass));
    }
    co_return out;
  }

  boost::asio::awaitable<base::Result<std::vector<UnlockedKeyPair>>> unlock_user_keys(
      std::vector<api::LockedUserKey> locked, KeyPassphraseMap passphrases) override {
    std::vector<AccountKey> keys;
    for (const auto& k : locked) keys.push_back(AccountKey::from(k));
    std::vector<UnlockedKeyPair> out;
    for (const AccountKey& key : keys) {
      auto found = passphrases.find(key.id);
      if (found == passphrases.end()) {
        LOG_WARN(kTarget, "Could not find passphrase for key {}", key.id);
        continue;
      }
      SecretBytes passphrase = found->second.clone();
      std::vector<OpenedKey> opened;
      std::vector<KeyUnlockFailure> failures;
      unlock_keys_with_passphrase(keys, passphrase.span(), opened, failures);
      LOG_DEBUG(kTarget, "User key unlock: Success: {} | Failed: {}", opened.size(), failures.size());
      for (const auto& f : failures) LOG_WARN(kTarget, "Failed to decrypt [key_id={}]: {}", key.id, f.debug());
      for (auto& o : opened) {
        auto pub = op::export_public_key(o.public_key, op::ExportForm::Binary);
        if (!pub) co_return std::unexpected(op::OpenPgpError::of(pub.error()).to_error().context("Failed to export public key"));
        auto priv = op::export_private_key(o.private_key, op::ExportForm::Binary);
        if (!priv)
          co_return std::unexpected(op::OpenPgpError::of(priv.error()).to_error().context("Failed to export private key"));
        out.push_back({secret_of(std::move(*pub)), secret_of(std::move(*priv))});
      }
    }
    if (out.empty()) co_return std::unexpected(Error("Could not decrypt any of the user keys"));
    co_return out;
  }

  boost::asio::awaitable<base::Result<UnlockedAddressKeys>> unlock_address_keys_with_user_keys(
      std::vector<UnlockedKeyPair> user_keys, std::vector<api::Key> address_keys) override {
    std::vector<SecretBytes> privates, publics;
    for (auto& pair : user_keys) {
      privates.push_back(pair.private_key.clone());
      publics.push_back(pair.public_key.clone());
      pair = UnlockedKeyPair{};
    }
    co_return co_await unlock_address_keys(std::move(privates), std::move(publics), std::move(address_keys));
  }

  boost::asio::awaitable<base::Result<UnlockedAddressKeys>> unlock_address_keys(
      std::vector<SecretBytes> user_private_keys, std::vector<SecretBytes> user_public_keys,
      std::vector<api::Key> address_keys) override {
    constexpr const char* kContext = "Error unlocking address key";
    UnlockedAddressKeys out;
    for (const api::Key& address_key : address_keys) {
      if (!address_key.token) co_return std::unexpected(Error("Unsupported address key").context(kContext));
      bool detached = address_key.signature.has_value();
      std::vector<op::PublicKey> publics;
      for (const auto& b : user_public_keys) {
        auto pub = op::import_public_key(b.span(), op::DataEncoding::Binary);
        if (!pub)
          co_return std::unexpected(
              op::OpenPgpError::of(pub.error()).to_error().context("Error importing public key").context(kContext));
        publics.push_back(std::move(*pub));
      }
      std::vector<const op::PublicKey*> verification;
      for (const auto& p : publics) verification.push_back(&p);
      std::optional<SecretBytes> unlocked;
      for (const SecretBytes& user_key : user_private_keys) {
        auto attempt = detached ? detached_attempt(address_key, user_key, verification)
                                : embedded_attempt(address_key, user_key, verification);
        if (attempt) {
          unlocked = std::move(*attempt);
          break;
        }
        if (detached)
          LOG_WARN(kTarget, "Error unlocking key with detached signature: {}", attempt.error().message());
        else
          LOG_WARN(kTarget, "Error unlocking key with embedded signature: {}", attempt.error().message());
      }
      if (!unlocked)
        co_return std::unexpected(Error(detached ? "No user key could unlock address key with detached signature"
                                                 : "No user key could unlock address key with embedded signature")
                                      .context(kContext));
      out.insert_or_assign(address_key.id, UnlockedAddressKey{address_key.id, std::move(*unlocked)});
    }
    co_return out;
  }
};

}  // namespace

AccountKey AccountKey::from(const api::LockedUserKey& k) {
  return {k.id, k.private_key};
}

std::string KeyDerivationError::text() const {
  switch (kind) {
    case Kind::KeyNotFound: return "Could not find key with id " + value;
    case Kind::KeyHasNoSalt: return "Key with id " + value + " has no salt value";
    case Kind::Base64Decode: return "Could not decode key salt: " + value;
    case Kind::Hash: return "Failed to hash: " + value;
    case Kind::HashDecode: return "Failed to decoded hash";
  }
  return {};
}

std::string KeyUnlockFailure::debug() const {
  const std::string id = "KeyId(" + base::json::debug_quote(key_id) + ")";
  switch (kind) {
    case Kind::Unlock: return "Unlock(" + id + ", " + error + ")";
    case Kind::UnlockToken: return "UnlockToken(" + id + ", " + error + ")";
    case Kind::MissingValue: return "MissingValue(" + id + ")";
  }
  return {};
}

std::expected<SecretBytes, KeyDerivationError> derive_key_passphrase(const std::vector<api::KeySaltResponse>& salts,
                                                                     std::string_view key_id,
                                                                     std::span<const std::uint8_t> password) {
  using K = KeyDerivationError::Kind;
  const api::KeySaltResponse* record = nullptr;
  for (const auto& s : salts)
    if (s.id == key_id) {
      record = &s;
      break;
    }
  if (!record) return std::unexpected(KeyDerivationError{K::KeyNotFound, std::string(key_id)});
  if (!record->key_salt) return std::unexpected(KeyDerivationError{K::KeyHasNoSalt, std::string(key_id)});
  auto decoded = base::base64_decode(*record->key_salt);
  if (!decoded) return std::unexpected(KeyDerivationError{K::Base64Decode, decoded.error().message()});
  if (decoded->size() > 16) return std::unexpected(KeyDerivationError{K::Base64Decode, "Output slice too small"});
  std::array<std::uint8_t, 16> salt{};
  std::copy(decoded->begin(), decoded->end(), salt.begin());
  std::string_view text(reinterpret_cast<const char*>(password.data()), password.size());
  if (!base::is_valid_utf8(text)) return std::unexpected(KeyDerivationError{K::Hash, "invalid utf-8 sequence"});
  auto hash = ostrel::srp::hash_key_password(text, salt);
  if (!hash) return std::unexpected(KeyDerivationError{K::Hash, hash.error().message()});
  std::string_view h = hash->view();
  return h.size() <= 29 ? SecretBytes() : SecretBytes::from_string(h.substr(29));
}

std::shared_ptr<AccountCrypto> native_account_crypto() { return std::make_shared<NativeAccountCrypto>(); }

}  // namespace kivo::pgp
