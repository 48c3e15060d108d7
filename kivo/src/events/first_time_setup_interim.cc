// Stands in for the first-time set-up until it is part of the build: both
// operations fail and say so. Weak, so that the real definitions win.
#include "kivo/events/first_time_setup.h"

namespace kivo {

[[gnu::weak]] boost::asio::awaitable<base::Result<void>> first_time_setup(const KivoClient&, FirstTimeSetupInput) {
  co_return base::fail("the first-time set-up is not part of this build");
}

[[gnu::weak]] boost::asio::awaitable<base::Result<base::SecretBytes>> load_pat_key(const KivoClient&) {
  co_return base::fail("the first-time set-up is not part of this build");
}

}  // namespace kivo
