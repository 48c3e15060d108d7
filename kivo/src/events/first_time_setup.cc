#include "kivo/events/first_time_setup.h"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "kivo-fs/file_system.h"
#include "kivo/account/key_salts.h"
#include "kivo/client.h"
#include "kivo/client_features.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/local_key_provider.h"

namespace kivo {

namespace {

constexpr std::string_view kKeyPassphrasesContext = "Error setting up key passphrases";
constexpr std::string_view kTokenKeyContext = "Error setting up Personal Access Token key";

// The local key, or the provider's error as it is.
#pragma GCC diagnostic push
// g++ 12 takes the key's buffer in the coroutine frame for a pointer into the frame itself.
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
boost::asio::awaitable<base::Result<LocalKey>> local_key_of(const KivoClient& client) {
  auto provider = co_await client.get_features_component();
  if (!provider) co_return std::unexpected(std::move(provider.error()));
  co_return co_await (*provider)->get_key();
}
#pragma GCC diagnostic pop

boost::asio::awaitable<base::Result<void>> store_key_password(const KivoClient& client,
                                                              FirstTimeSetupInput::KeyPassword input) {
  base::SecretBytes password = base::SecretBytes::from_string(input.password.view());
  input.password.clear();
  co_return co_await store_passphrase_for_all_user_keys(client, std::move(password));
}

boost::asio::awaitable<base::Result<void>> store_token_key(const KivoClient& client,
                                                           FirstTimeSetupInput::TokenKey input) {
  auto key = co_await local_key_of(client);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto sealed = encrypt_symmetric(input.key.span(), key->span(), EncryptionTagKind::PersonalAccessTokenKey);
  // Both copies are wiped when they go out of scope; drop them before the
  // file write so they do not live across the wait.
  *key = LocalKey();
  input.key = base::SecretBytes();
  if (!sealed) {
    co_return base::fail(
        fmt::format("Error encrypting personal access token key with local key: {}", sealed.error().message()));
  }
  std::shared_ptr<fs::FileSystem> files = co_await client.features->file_system();
  auto written = co_await files->write(std::move(*sealed), std::string(kPatKeyFile));
  if (!written) co_return base::fail(std::move(written.error()).context("Error storing personal access token key"));
  co_return base::Result<void>{};
}

}  // namespace

boost::asio::awaitable<base::Result<void>> first_time_setup(const KivoClient& client, FirstTimeSetupInput input) {
  if (auto* password = std::get_if<FirstTimeSetupInput::KeyPassword>(&input.value)) {
    auto stored = co_await store_key_password(client, std::move(*password));
    if (!stored) co_return base::fail(std::move(stored.error()).context(std::string(kKeyPassphrasesContext)));
    co_return base::Result<void>{};
  }
  auto& token = std::get<FirstTimeSetupInput::TokenKey>(input.value);
  auto stored = co_await store_token_key(client, std::move(token));
  if (!stored) co_return base::fail(std::move(stored.error()).context(std::string(kTokenKeyContext)));
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<base::SecretBytes>> load_pat_key(const KivoClient& client) {
  std::shared_ptr<fs::FileSystem> files = co_await client.features->file_system();
  auto blob = co_await files->read(std::string(kPatKeyFile));
  if (!blob) co_return base::fail(std::move(blob.error()).context("Error loading personal access token key"));
  auto key = co_await local_key_of(client);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto opened = decrypt_symmetric(*blob, key->span(), EncryptionTagKind::PersonalAccessTokenKey);
  *key = LocalKey();
  if (!opened) {
    co_return base::fail(
        fmt::format("Error decrypting personal access token key with local key: {}", opened.error().message()));
  }
  co_return std::move(*opened);
}

}  // namespace kivo
