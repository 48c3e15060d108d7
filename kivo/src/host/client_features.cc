#include "kivo/host/client_features.h"

#include "kivo/pgp/account.h"
#include "kivo/pgp/native.h"

namespace kivo {

boost::asio::awaitable<std::shared_ptr<pgp::AccountCrypto>> ClientFeatures::account_crypto() {
  co_return pgp::native_account_crypto();
}

boost::asio::awaitable<std::shared_ptr<pgp::PgpProvider>> ClientFeatures::pgp_provider() {
  co_return pgp::native_pgp_provider();
}

}  // namespace kivo
