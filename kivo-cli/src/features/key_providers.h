// The local key providers and their choice.
//
// OSTREL_KIVO_KEY_PROVIDER chooses one per process, compared exactly:
//   unset, empty, "keyring"  the system credential store (the default)
//   "fs"                     the file `local.key` in the session directory
//   "env"                    the SHA-256 of OSTREL_KIVO_ENCRYPTION_KEY
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/masked_key.h"
#include "base/result.h"
#include "features/local_key.h"
#include "kivo/host/local_key_provider.h"

namespace kivo::cli {

inline constexpr const char* kKeyProviderVariable = "OSTREL_KIVO_KEY_PROVIDER";
inline constexpr const char* kEncryptionKeyVariable = "OSTREL_KIVO_ENCRYPTION_KEY";

// The path of `local.key` in the session directory, made absolute.
base::Result<std::string> local_key_file_path(const std::string& session_dir);

// Refuses a key file `local.key` in the session directory `session_dir` that
// anyone but the user may read, unread, with the refusal every read of it
// gives: what a plain logout that finds no session checks before it removes
// what is left, as every other command refuses it. A missing key file, or
// anything but a regular file at its name, passes: the removal deals with it.
base::Result<void> refuse_key_file_others_may_read(const std::string& session_dir);

// The key file `local.key`: exactly 32 raw bytes, no header or line end,
// owner-only (0600). Absent, `get_key` creates it with 32 random bytes; the
// first creation is exclusive, so two processes that start together share one
// key. `read_key` gives nothing for it, or for a missing session directory.
// A symbolic link, a directory or a file of another length is refused.
class FsKeyProvider final : public LocalKeyProvider {
 public:
  explicit FsKeyProvider(std::string session_dir) : session_dir_(std::move(session_dir)) {}
  boost::asio::awaitable<base::Result<LocalKey>> get_key() override;
  boost::asio::awaitable<base::Result<std::optional<LocalKey>>> read_key() override;
  boost::asio::awaitable<base::Result<void>> remove_key() override;

 private:
  std::string session_dir_;
};

// The key derived once from OSTREL_KIVO_ENCRYPTION_KEY, held masked.
class EnvKeyProvider final : public LocalKeyProvider {
 public:
  explicit EnvKeyProvider(base::MaskedKey key) : key_(std::move(key)) {}
  boost::asio::awaitable<base::Result<LocalKey>> get_key() override;
  // Nothing is kept outside the process; the environment is not touched.
  boost::asio::awaitable<base::Result<void>> remove_key() override;

 private:
  base::MaskedKey key_;
};

base::Result<std::shared_ptr<EnvKeyProvider>> new_env_key_provider();

// The provider OSTREL_KIVO_KEY_PROVIDER names, built for `session_dir`; the
// credential-store one runs `force_logout` when it finds local data but no key.
base::Result<std::shared_ptr<LocalKeyProvider>> select_local_key_provider(std::string session_dir,
                                                                          ForceLogoutFn force_logout);

}  // namespace kivo::cli
