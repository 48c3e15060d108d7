#include "features/local_data.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/blocking.h"
#include "base/error_text.h"
#include "base/file.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/output.h"
#include "base/process.h"
#include "base/try_void.h"
#include "features/key_providers.h"
#include "features/keyring.h"
#include "features/session_dir.h"

namespace kivo::cli {

namespace {

constexpr const char* kFeaturesLog = "kivo_cli::features";

}  // namespace

boost::asio::awaitable<base::Result<void>> remove_base_dir() {
  auto dir = resolve_session_dir();
  if (!dir) co_return std::unexpected(std::move(dir.error()).context("Error getting base dir"));
  // The directory as it was checked: its descriptor says whether it is still
  // there, and everything in it is removed through that descriptor alone,
  // never by a path resolved again (another user who can write a directory
  // above it could swap a link in meanwhile).
  base::UniqueFd held = base::held_owned_dir(*dir);
  struct stat st {};
  if (!held || ::fstat(held.get(), &st) != 0 || st.st_nlink == 0) {
    co_return base::write_stdout("There was no data to be removed\n");
  }
  if (!S_ISDIR(st.st_mode)) {
    co_return base::fail(fmt::format("Base directory is not a directory: {}", base::display_path(*dir)));
  }
  auto task = base::run_blocking([d = *dir] { return base::remove_held_session_dir(d); });
  auto removed = co_await std::move(task);
  if (!removed) co_return std::unexpected(std::move(removed.error()).context("Error deleting base dir"));
  co_return removed;
}

boost::asio::awaitable<base::Result<void>> force_logout(KeyringProviderFactory make_keyring) {
  KIVO_CO_TRY_VOID(base::write_stdout("Executing force logout\n"));
  if (!make_keyring) {
    make_keyring = [](std::string session_dir) -> base::Result<std::shared_ptr<LocalKeyProvider>> {
      // This provider only removes entries, so it never meets a lost key
      // and needs no logout of its own.
      auto provider = new_keyring_key_provider(std::move(session_dir), ForceLogoutFn{});
      if (!provider) return std::unexpected(std::move(provider.error()));
      return std::shared_ptr<LocalKeyProvider>(std::move(*provider));
    };
  }
  if (auto dir = resolve_session_dir()) {
    if (auto keyring = make_keyring(*dir); !keyring) {
      LOG_INFO(kFeaturesLog, "Could not initialise keyring provider for force-logout cleanup: {}",
               base::format_with_causes(keyring.error()));
    } else {
      auto removal = (*keyring)->remove_key();
      if (auto removed = co_await std::move(removal); !removed) {
        LOG_INFO(kFeaturesLog, "Best-effort keyring cleanup during force logout did not complete: {}",
                 base::format_with_causes(removed.error()));
      }
    }
    FsKeyProvider file_provider(*dir);
    auto removal = file_provider.remove_key();
    if (auto removed = co_await std::move(removal); !removed) {
      LOG_INFO(kFeaturesLog, "Best-effort fs key cleanup during force logout did not complete: {}",
               base::format_with_causes(removed.error()));
    }
  }
  auto removed = co_await remove_base_dir();
  if (!removed) co_return removed;
  co_return base::write_stdout("Successfully performed force logout\n");
}

}  // namespace kivo::cli
