// The credential-store key provider: the local key kept in the system's
// credential store (the Secret Service, through libsecret).
//
// Entries, all under the service "OstrelKivoCLI":
//   "cli-local-key:<64 hex digits>"  the session-scoped entry, named after the
//                                    SHA-256 of the session directory path;
//                                    written for new and migrated keys
//   "cli-local-key"                  the older directory-independent entry;
//                                    read when the scoped one is missing and
//                                    copied to it, never written
// The secret is the key in unpadded URL-safe base64 (43 characters for 32
// bytes); a secret that is not such text is taken as raw key bytes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "base/secret.h"
#include "base/sync.h"
#include "features/local_key.h"
#include "kivo/host/local_key_provider.h"

namespace kivo::cli {

inline constexpr const char* kKeyringService = "OstrelKivoCLI";
inline constexpr const char* kLegacyAccount = "cli-local-key";

// How a credential-store operation failed; the error's message is the text
// of its kind ("No matching credential found", "Platform failure: ...").
struct CredentialStoreError {
  enum class Kind { PlatformFailure, NoStorageAccess, NoEntry, BadEncoding, Invalid, Ambiguous, NoDefaultStore };
  Kind kind;
};

bool is_no_entry(const base::Error& error);

// One entry of the store, made for (service, account).
class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  virtual base::Result<base::SecretBytes> get_secret() = 0;
  // Creates or replaces the credential.
  virtual base::Result<void> set_secret(std::span<const std::uint8_t> secret) = 0;
  virtual base::Result<void> delete_credential() = 0;
};

// The system credential store. Calls block.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual base::Result<std::unique_ptr<CredentialEntry>> entry(const std::string& service,
                                                               const std::string& account) = 0;
};

// The Secret Service; fails with the store's text when the session bus or the
// service cannot be reached.
base::Result<std::shared_ptr<CredentialStore>> create_keyring_store();

// "cli-local-key:" + hex SHA-256 of the absolute session directory path.
std::string session_account_name(const std::string& session_dir);
// base64url (unpadded, strict, white space trimmed) or else the raw bytes.
base::SecretBytes decode_stored_key(base::SecretBytes secret);
// Byte i of the result is bytes[i] XOR pad[i % pad size].
base::SecretBytes xor_with_pad(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> pad);

class KeyringKeyProvider final : public LocalKeyProvider {
 public:
  KeyringKeyProvider(std::shared_ptr<CredentialStore> store, std::string session_dir, ForceLogoutFn force_logout);

  // From the in-memory cache, else the store (scoped entry, then the legacy
  // one), else a new key. With no key stored but local data present (a
  // `session.json` or `kivo-cli.db` file) it forces a logout and ends the
  // process with status 1: a new key could not open that data.
  boost::asio::awaitable<base::Result<LocalKey>> get_key() override;
  // The same, but with no key stored nothing is given: no key is made and no
  // logout forced.
  boost::asio::awaitable<base::Result<std::optional<LocalKey>>> read_key() override;
  // Deletes the scoped and the legacy entries; the cache is kept.
  boost::asio::awaitable<base::Result<void>> remove_key() override;

 private:
  struct Fetched;
  // With no key stored: a new one when `make`, else nothing.
  Fetched fetch_from_store(bool make);
  boost::asio::awaitable<base::Result<std::optional<LocalKey>>> find_key(bool make);

  std::shared_ptr<CredentialStore> store_;
  ForceLogoutFn force_logout_;
  base::SecretBytes pad_;
  std::string session_dir_;
  base::AsyncRwLock cache_lock_;
  std::optional<base::SecretBytes> cache_;  // key XOR pad
};

// Builds the provider on the Secret Service.
base::Result<std::shared_ptr<KeyringKeyProvider>> new_keyring_key_provider(std::string session_dir,
                                                                           ForceLogoutFn force_logout);

}  // namespace kivo::cli
