#include "kivo/auth/post_login.h"

#include "base/log.h"
#include "kivo/events/core_events.h"
#include "kivo/events/first_time_setup.h"

namespace kivo::auth {

namespace {
constexpr const char* kTarget = "kivo::auth::post_login";
}  // namespace

boost::asio::awaitable<base::Result<void>> post_login_setup(const KivoClient& client, base::SecretString key_password,
                                                            PostLoginOptions options) {
  co_await sync_core_events(client);
  auto setting_up = first_time_setup(client, FirstTimeSetupInput::key_password(std::move(key_password)));
  auto set_up = co_await std::move(setting_up);
  if (!set_up) co_return base::fail(std::move(set_up.error()).context("Error performing first time setup"));
  LOG_INFO(kTarget, "Successfully finished setup for user");
  if (!options.create_default_vault) co_return base::Result<void>{};
  // The vault listing and creation join here; until they are part of the
  // build, a web login ends with this error after the key set-up.
  co_return base::fail(base::Error("the vault listing is not part of this build").context("Couldn't list vaults"));
}

}  // namespace kivo::auth
