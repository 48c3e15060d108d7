#include "kivo/auth/post_login.h"

#include "base/log.h"
#include "kivo/account/core_events.h"
#include "kivo/auth/first_time_setup.h"
#include "kivo/permission/permission.h"
#include "kivo/vaults/create.h"
#include "kivo/vaults/list.h"

namespace kivo::auth {

namespace {

constexpr const char* kTarget = "kivo::auth::post_login";

boost::asio::awaitable<base::Result<void>> check_vault_creation(const KivoClient& client) {
  co_return co_await check_permission(client, PermissionOperation::of(PermissionOperation::Kind::CreateVault));
}

}  // namespace

boost::asio::awaitable<base::Result<void>> post_login_setup(const KivoClient& client, base::SecretString key_password,
                                                            PostLoginOptions options) {
  co_await sync_core_events(client);
  auto setting_up = first_time_setup(client, FirstTimeSetupInput::key_password(std::move(key_password)));
  auto set_up = co_await std::move(setting_up);
  if (!set_up) co_return base::fail(std::move(set_up.error()).context("Error performing first time setup"));
  LOG_INFO(kTarget, "Successfully finished setup for user");
  if (!options.create_default_vault) co_return base::Result<void>{};

  co_return co_await create_default_vault_if_missing(client, std::move(options.default_vault_name));
}

boost::asio::awaitable<base::Result<void>> create_default_vault_if_missing(const KivoClient& context,
                                                                           std::string default_vault_name) {
  auto vaults = co_await list_vaults(context);
  if (!vaults) co_return base::fail(std::move(vaults.error()).context("Couldn't list vaults"));
  if (!vaults->empty()) co_return base::Result<void>{};

  LOG_INFO(kTarget, "Could not find any vault. Creating a default one");
  auto name = ensure_vault_name(std::move(default_vault_name));
  if (!name) co_return base::fail(std::move(name.error()).context("Error creating default vault args"));
  const CreateVaultPermissionCheck check = check_vault_creation;
  auto created = co_await create_vault(context, std::move(*name), check);
  if (!created) co_return base::fail(std::move(created.error()).context("Error creating default vault"));
  LOG_INFO(kTarget, "Created vault with id: {}", created->vault_id);
  co_return base::Result<void>{};
}

}  // namespace kivo::auth
