// The OpenPGP provider and account cryptography are being implemented; until
// they land, no provider is handed out (callers get an empty handle).
#include "kivo/pgp/account.h"
#include "kivo/pgp/native.h"

namespace kivo::pgp {

std::shared_ptr<AccountCrypto> native_account_crypto() { return nullptr; }
std::shared_ptr<PgpProvider> native_pgp_provider() { return nullptr; }

}  // namespace kivo::pgp
