// The test build's stand-in for the library's own OpenPGP provider and
// account cryptography while the library has none: the tests hand their own
// doubles to the client features, so these handles are never used.
#include "base/encoding.h"
#include "kivo/pgp/account.h"
#include "kivo/pgp/native.h"

namespace kivo::pgp {

std::shared_ptr<AccountCrypto> native_account_crypto() { return nullptr; }
std::shared_ptr<PgpProvider> native_pgp_provider() { return nullptr; }

}  // namespace kivo::pgp
