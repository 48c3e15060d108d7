#include "features/local_data.h"

#include <fmt/format.h>

#include "base/blocking.h"
#include "base/error_text.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/output.h"
#include "base/process.h"
#include "base/session_dir.h"
#include "base/shown.h"
#include "base/try_void.h"
#include "features/key_providers.h"
#include "features/keyring.h"
#include "features/session_dir.h"
#include "storage/session_files.h"

namespace kivo::cli {

namespace {

constexpr const char* kFeaturesLog = "kivo_cli::features";

// The session directory, held when it is there (checked as every command
// checks it; nothing is made to be removed).
struct FoundSessionDir {
  SessionDirPath path;
  bool present = false;
};

base::Result<FoundSessionDir> find_session_dir() {
  auto path = session_dir_path();
  if (!path) return std::unexpected(std::move(path.error()).context("Error getting base dir"));
  auto held = base::hold_present_session_dir(path->absolute, path->shown);
  if (!held) return std::unexpected(std::move(held.error()).context("Error getting base dir"));
  return FoundSessionDir{std::move(*path), held->has_value()};
}

// Everything in it goes through the descriptor held, never by a path
// resolved again (another user who can write a directory above it could
// swap a link in meanwhile).
boost::asio::awaitable<base::Result<void>> remove_found(const FoundSessionDir& found) {
  if (!found.present) co_return base::write_stdout("There was no data to be removed\n");
  auto task = base::run_blocking([d = found.path.absolute]() -> base::Result<base::RemovalPass> {
    for (int attempt = 0;; ++attempt) {
      auto pass = base::remove_own_names(d, own_session_names());
      if (!pass || pass->others || !pass->own_left.empty() || pass->guarded_kept) return pass;
      auto name = base::remove_held_dir_name(d);
      if (!name) return std::unexpected(std::move(name.error()));
      // Made in it since the pass: by another command of the same session (a
      // lock file it takes) or by someone else.
      if (*name != base::DirNameRemoval::NotEmpty || attempt == 2) return pass;
    }
  });
  auto removed = co_await std::move(task);
  if (!removed) co_return std::unexpected(std::move(removed.error()).context("Error deleting base dir"));
  if (!removed->own_left.empty()) {
    std::string lines;
    for (const base::NameLeft& left : removed->own_left) {
      const std::string path = base::display_path(found.path.shown + "/" + left.name);
      if (!lines.empty()) lines += "\n";
      lines += left.error == ENOTEMPTY
                   ? fmt::format("{} is a directory that this program did not make; remove it to go on", path)
                   : fmt::format("{}: {}", path, base::os_error(left.error).message());
    }
    co_return std::unexpected(base::Error(std::move(lines)).context("Error deleting base dir"));
  }
  if (removed->others) {
    base::write_stderr(
        base::format_shown("{} holds entries that were not made by this program; they were left in "
                           "place\n",
                           base::display_path(found.path.shown)));
  }
  co_return base::Result<void>{};
}

}  // namespace

boost::asio::awaitable<base::Result<void>> remove_base_dir() {
  auto found = find_session_dir();
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return co_await remove_found(*found);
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
  // A directory refused (a link, another user's) keeps everything, keys
  // included.
  auto found = find_session_dir();
  if (!found) co_return std::unexpected(std::move(found.error()));
  // The session directory's files first, its key files last, and the
  // credential store's entry after them: a logout cut short never leaves a
  // database whose key is gone.
  auto removed = co_await remove_found(*found);
  const std::string& dir = found->path.absolute;
  if (auto keyring = make_keyring(dir); !keyring) {
    LOG_INFO(kFeaturesLog, "Could not initialise keyring provider for force-logout cleanup: {}",
             base::format_with_causes(keyring.error()));
  } else {
    auto removal = (*keyring)->remove_key();
    if (auto keyring_removed = co_await std::move(removal); !keyring_removed) {
      LOG_INFO(kFeaturesLog, "Best-effort keyring cleanup during force logout did not complete: {}",
               base::format_with_causes(keyring_removed.error()));
    }
  }
  FsKeyProvider file_provider(dir);
  auto removal = file_provider.remove_key();
  if (auto file_removed = co_await std::move(removal); !file_removed) {
    LOG_INFO(kFeaturesLog, "Best-effort fs key cleanup during force logout did not complete: {}",
             base::format_with_causes(file_removed.error()));
  }
  if (!removed) co_return removed;
  co_return base::write_stdout("Successfully performed force logout\n");
}

}  // namespace kivo::cli
