#include "kivo/pgp/account.h"

namespace kivo::pgp {
namespace {

base::Error not_built() { return base::Error("Account key operation not built yet"); }

class NativeAccountCrypto final : public AccountCrypto {
 public:
  boost::asio::awaitable<base::Result<KeyPassphraseMap>> derive_key_passphrases(std::vector<api::KeySaltResponse>,
                                                                                base::SecretBytes) override {
    co_return std::unexpected(not_built());
  }
  boost::asio::awaitable<base::Result<std::vector<UnlockedKeyPair>>> unlock_user_keys(std::vector<api::LockedUserKey>,
                                                                                      KeyPassphraseMap) override {
    co_return std::unexpected(not_built());
  }
  boost::asio::awaitable<base::Result<UnlockedAddressKeys>> unlock_address_keys_with_user_keys(std::vector<UnlockedKeyPair>,
                                                                                                std::vector<api::Key>) override {
    co_return std::unexpected(not_built());
  }
  boost::asio::awaitable<base::Result<UnlockedAddressKeys>> unlock_address_keys(std::vector<base::SecretBytes>,
                                                                                 std::vector<base::SecretBytes>,
                                                                                 std::vector<api::Key>) override {
    co_return std::unexpected(not_built());
  }
};

}  // namespace

std::shared_ptr<AccountCrypto> native_account_crypto() { return std::make_shared<NativeAccountCrypto>(); }

}  // namespace kivo::pgp
