#include "kivo/auth/first_time_setup.h"

#include <string>

#include "kivo-fs/file_system.h"
#include "kivo/account/key_salts.h"
#include "kivo/host/client_features.h"
#include "kivo/host/local_key_provider.h"
#include "kivo/personal_access_token/token_key.h"

namespace kivo {

namespace {

constexpr std::string_view kKeyPassphrasesContext = "Error setting up key passphrases";
constexpr std::string_view kTokenKeyContext = "Error setting up Personal Access Token key";

boost::asio::awaitable<base::Result<void>> store_key_password(const KivoClient& client,
                                                              FirstTimeSetupInput::KeyPassword input) {
  base::SecretBytes password = base::SecretBytes::from_string(input.password.view());
  input.password.clear();
  co_return co_await store_passphrase_for_all_user_keys(client, std::move(password));
}

}  // namespace

boost::asio::awaitable<base::Result<void>> first_time_setup(const KivoClient& client, FirstTimeSetupInput input) {
  if (auto* password = std::get_if<FirstTimeSetupInput::KeyPassword>(&input.value)) {
    auto stored = co_await store_key_password(client, std::move(*password));
    if (!stored) co_return base::fail(std::move(stored.error()).context(std::string(kKeyPassphrasesContext)));
    co_return base::Result<void>{};
  }
  auto& token = std::get<FirstTimeSetupInput::TokenKey>(input.value);
  auto stored = co_await store_pat_key(client, std::move(token.key));
  if (!stored) co_return base::fail(std::move(stored.error()).context(std::string(kTokenKeyContext)));
  co_return base::Result<void>{};
}

}  // namespace kivo
