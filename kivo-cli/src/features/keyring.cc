#include "features/keyring.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/blocking.h"
#include "base/encoding.h"
#include "base/error_text.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/output.h"
#include "base/own_file.h"
#include "base/process.h"
#include "base/session_dir.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "features/local_key.h"
#include "storage/session_files.h"

namespace kivo::cli {

namespace {

constexpr const char* kLog = "kivo_cli::features::keyring";

base::Error store_error_context(std::string_view prefix, const base::Error& e) {
  return base::Error(fmt::format("{}{}", prefix, e.message()));
}

// Holds an exclusive lock on `keyring.lock` in the session directory, so two
// processes never both create a key; best effort.
class KeyringFileLock {
 public:
  explicit KeyringFileLock(const std::string& session_dir) {
    // Made inside the checked session directory, never through a link, so
    // that a directory swapped meanwhile gets no lock file; only a regular
    // file of the user's is locked (a FIFO there is not waited on). Without
    // it the key is fetched unlocked. A file with another name (a hard link
    // to a file kept elsewhere, whose lock anyone who can open it there may
    // hold) is not waited on either.
    auto dir = base::open_owned_dir(session_dir, "Error opening session directory");
    if (!dir) return;
    auto opened = base::open_own_file_at(dir->get(), kKeyringLockFileName, O_RDWR | O_CREAT, 0600, kKeyringLockFileName,
                                         base::OtherLinks::Refused);
    if (!opened) return;
    fd_ = std::move(*opened);
    while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  KeyringFileLock(const KeyringFileLock&) = delete;
  KeyringFileLock& operator=(const KeyringFileLock&) = delete;

 private:
  base::UniqueFd fd_;
};

bool regular_file_at(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

base::SecretString encode_key(const base::SecretBytes& key) {
  return base::base64_encode_secret(key.span(), base::Base64Alphabet::Url, base::Base64Padding::None);
}

}  // namespace

bool is_no_entry(const base::Error& error) {
  const auto* e = error.find<CredentialStoreError>();
  return e != nullptr && e->kind == CredentialStoreError::Kind::NoEntry;
}

std::string session_account_name(const std::string& session_dir) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(session_dir, ec);
  std::string text = base::utf8_lossy(ec ? session_dir : absolute.string());
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), digest);
  return std::string(kLegacyAccount) + ":" + base::hex_encode(std::span(digest, sizeof digest));
}

base::SecretBytes decode_stored_key(base::SecretBytes secret) {
  if (base::is_valid_utf8(secret.view())) {
    auto decoded = base::base64_decode_secret(base::trim_white_space(secret.view()), base::Base64Alphabet::Url,
                                              base::Base64Padding::None);
    if (decoded) {
      LOG_DEBUG(kLog, "Key decoded from base64 (fingerprint: {})", key_fingerprint(decoded->span()));
      return std::move(*decoded);
    }
  }
  LOG_DEBUG(kLog, "Key is not base64-encoded, using raw bytes (fingerprint: {})", key_fingerprint(secret.span()));
  return secret;
}

base::SecretBytes xor_with_pad(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> pad) {
  base::SecretBytes out(bytes);
  if (pad.empty()) return out;
  for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<std::uint8_t>(bytes[i] ^ pad[i % pad.size()]);
  return out;
}

KeyringKeyProvider::KeyringKeyProvider(std::shared_ptr<CredentialStore> store, std::string session_dir,
                                       ForceLogoutFn force_logout)
    : store_(std::move(store)), force_logout_(std::move(force_logout)), pad_(32), session_dir_(std::move(session_dir)) {
  if (RAND_bytes(pad_.data(), static_cast<int>(pad_.size())) != 1) std::abort();
}

struct KeyringKeyProvider::Fetched {
  enum class Outcome { Key, NoKey, LostKeyWithData, AuthorizationCancelled };
  Outcome outcome = Outcome::Key;
  base::Result<LocalKey> key = LocalKey();
};

KeyringKeyProvider::Fetched KeyringKeyProvider::fetch_from_store(bool make) {
  using Outcome = Fetched::Outcome;
  auto failed = [](base::Error e) { return Fetched{Outcome::Key, std::unexpected(std::move(e))}; };
  // A failed read of a secret; a dismissed authorisation prompt ends the process.
  auto read_failure = [&](const base::Error& e) {
    const auto* kind = e.find<CredentialStoreError>();
    if (kind != nullptr && kind->kind == CredentialStoreError::Kind::PlatformFailure &&
        e.message().find("User canceled the operation") != std::string::npos) {
      return Fetched{Outcome::AuthorizationCancelled, LocalKey()};
    }
    return failed(store_error_context("Error accessing credential on keyring: ", e));
  };

  KeyringFileLock file_lock(session_dir_);
  std::string name = session_account_name(session_dir_);
  LOG_DEBUG(kLog, "Looking up keyring credential [name={}]", name);
  auto scoped = store_->entry(kKeyringService, name);
  if (!scoped)
    return failed(base::Error(fmt::format("Error accessing credential [name={}]: {}", name, scoped.error().message())));

  auto secret = (*scoped)->get_secret();
  LocalKey key;
  if (secret) {
    LOG_DEBUG(kLog, "Credential found under session-scoped name [name={}]", name);
    key = decode_stored_key(std::move(*secret));
  } else if (!is_no_entry(secret.error())) {
    return read_failure(secret.error());
  } else {
    LOG_DEBUG(kLog, "Credential not found under session-scoped name, trying legacy entry");
    auto legacy = store_->entry(kKeyringService, kLegacyAccount);
    if (!legacy) {
      return failed(base::Error(
          fmt::format("Error accessing credential [name={}]: {}", kLegacyAccount, legacy.error().message())));
    }
    auto legacy_secret = (*legacy)->get_secret();
    if (legacy_secret) {
      LOG_DEBUG(kLog, "Legacy credential found, migrating to session-scoped name");
      key = decode_stored_key(std::move(*legacy_secret));
      base::SecretString encoded = encode_key(key);
      if (auto copied = (*scoped)->set_secret(encoded.bytes()); !copied) {
        LOG_INFO(kLog, "Could not migrate credential to session-scoped name: {}", copied.error().message());
      } else {
        LOG_INFO(kLog, "Migrated keyring credential to session-scoped name (fingerprint: {})",
                 key_fingerprint(key.span()));
      }
    } else if (!is_no_entry(legacy_secret.error())) {
      return read_failure(legacy_secret.error());
    } else {
      LOG_DEBUG(kLog, "No credential found in keyring (neither session-scoped nor legacy)");
      if (!make) return Fetched{Outcome::NoKey, LocalKey()};
      std::filesystem::path dir(session_dir_);
      if (regular_file_at(dir / "session.json") || regular_file_at(dir / "kivo-cli.db")) {
        return Fetched{Outcome::LostKeyWithData, LocalKey()};
      }
      LOG_INFO(kLog, "Credential not found in Keyring. Creating one");
      key = LocalKey(kLocalKeySize);
      if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) std::abort();
      LOG_DEBUG(kLog, "Generated new local key (fingerprint: {})", key_fingerprint(key.span()));
      base::SecretString encoded = encode_key(key);
      if (auto stored = (*scoped)->set_secret(encoded.bytes()); !stored) {
        return failed(store_error_context("Error accessing keyring: ", stored.error()));
      }
      LOG_INFO(kLog, "Stored credential into keyring");
    }
  }
  return Fetched{Outcome::Key, std::move(key)};
}

boost::asio::awaitable<base::Result<LocalKey>> KeyringKeyProvider::get_key() {
  auto finding = find_key(true);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Only a key that may not be made is missing.
  if (!*found) co_return base::fail("Could not get local key from keyring");
  co_return std::move(**found);
}

boost::asio::awaitable<base::Result<std::optional<LocalKey>>> KeyringKeyProvider::read_key() {
  auto finding = find_key(false);
  co_return co_await std::move(finding);
}

boost::asio::awaitable<base::Result<std::optional<LocalKey>>> KeyringKeyProvider::find_key(bool make) {
  {
    auto read = co_await cache_lock_.read();
    if (cache_) {
      LOG_DEBUG(kLog, "Local key served from in-memory cache");
      co_return xor_with_pad(cache_->span(), pad_.span());
    }
  }
  auto write = co_await cache_lock_.write();
  if (cache_) {
    LOG_DEBUG(kLog, "Local key served from in-memory cache (acquired after write lock)");
    co_return xor_with_pad(cache_->span(), pad_.span());
  }
  LOG_DEBUG(kLog, "Local key not in cache, fetching from keyring");
  auto task = base::run_blocking([this, make]() -> base::Result<Fetched> { return fetch_from_store(make); });
  base::Result<Fetched> fetched = co_await std::move(task);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()).context("Could not get local key from keyring"));

  switch (fetched->outcome) {
    case Fetched::Outcome::AuthorizationCancelled:
      base::write_stderr("Please authorize access to the system keyring\n");
      base::request_exit(1);
    case Fetched::Outcome::LostKeyWithData: {
      base::write_stderr("Error: Local encryption key not found but local data exists. Forcing logout for security.\n");
      if (force_logout_) {
        auto logout = force_logout_();
        base::Result<void> done = co_await std::move(logout);
        if (!done) LOG_ERROR(kLog, "Error during force logout: {}", base::format_with_causes(done.error()));
      }
      base::write_stderr("Run 'kivo-cli login' to authenticate again.\n");
      base::request_exit(1);
    }
    case Fetched::Outcome::NoKey:
      co_return std::optional<LocalKey>();
    case Fetched::Outcome::Key:
      break;
  }
  if (!fetched->key)
    co_return std::unexpected(std::move(fetched->key.error()).context("Could not get local key from keyring"));
  LocalKey key = std::move(*fetched->key);
  LOG_DEBUG(kLog, "Local key loaded from keyring (fingerprint: {})", key_fingerprint(key.span()));
  cache_.emplace(xor_with_pad(key.span(), pad_.span()));
  co_return std::optional<LocalKey>(std::move(key));
}

boost::asio::awaitable<base::Result<void>> KeyringKeyProvider::remove_key() {
  auto task = base::run_blocking([this]() -> base::Result<void> {
    std::string name = session_account_name(session_dir_);
    LOG_DEBUG(kLog, "Removing keyring credential [name={}]", name);
    auto scoped = store_->entry(kKeyringService, name);
    if (!scoped) {
      return base::fail(fmt::format("Error accessing credential [name={}]: {}", name, scoped.error().message()));
    }
    if (auto deleted = (*scoped)->delete_credential(); !deleted && !is_no_entry(deleted.error())) {
      return std::unexpected(store_error_context("Error deleting credential: ", deleted.error()));
    }
    LOG_DEBUG(kLog, "Session-scoped keyring credential removed [name={}]", name);
    LOG_DEBUG(kLog, "Attempting to remove legacy keyring credential [name={}]", kLegacyAccount);
    auto legacy = store_->entry(kKeyringService, kLegacyAccount);
    if (!legacy) {
      return base::fail(
          fmt::format("Error accessing credential [name={}]: {}", kLegacyAccount, legacy.error().message()));
    }
    if (auto deleted = (*legacy)->delete_credential(); !deleted && !is_no_entry(deleted.error())) {
      LOG_INFO(kLog, "Could not delete legacy keyring credential: {}", deleted.error().message());
    }
    return {};
  });
  co_return co_await std::move(task);
}

base::Result<std::shared_ptr<KeyringKeyProvider>> new_keyring_key_provider(std::string session_dir,
                                                                           ForceLogoutFn force_logout) {
  auto store = create_keyring_store();
  if (!store) return base::fail(fmt::format("Failed to initialize Linux keyring store: {}", store.error().message()));
  return std::make_shared<KeyringKeyProvider>(std::move(*store), std::move(session_dir), std::move(force_logout));
}

}  // namespace kivo::cli
