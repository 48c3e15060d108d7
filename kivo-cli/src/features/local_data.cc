#include "features/local_data.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <optional>
#include <variant>
#include <vector>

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
#include "kivo/auth/client_builder.h"
#include "kivo/auth/store.h"
#include "storage/database_lock.h"
#include "storage/login_lock.h"
#include "storage/session_files.h"
#include "storage/session_storage.h"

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

// The rounds of the removal when the program's own names keep coming back
// (another command of the session making its lock file again).
constexpr int kRemovalRounds = 3;

// "Error deleting base dir", with one line for each of the program's names
// that stayed.
base::Error names_left(const SessionDirPath& path, const std::vector<base::NameLeft>& left) {
  std::string lines;
  for (const base::NameLeft& name : left) {
    if (!lines.empty()) lines += '\n';
    const std::string shown = base::display_path((std::filesystem::path(path.shown) / name.name).string());
    if (name.error == ENOTEMPTY) {
      lines += fmt::format("{} is a directory that this program did not make; remove it to go on", shown);
    } else {
      lines += fmt::format("{}: {}", shown, base::os_error(name.error).message());
    }
  }
  return base::Error(std::move(lines)).context("Error deleting base dir");
}

void warn_others_left(const SessionDirPath& path) {
  base::write_stderr(
      base::format_shown("{} holds entries that were not made by this program; they were left in place\n",
                         base::display_path(path.shown)));
}

// One pass of the removal over the first `removable` of the program's names:
// whether it found entries of others, or the failure naming each of the
// program's names that stayed (after the warning, when `others_before` or
// this pass found entries of others).
boost::asio::awaitable<base::Result<bool>> removal_pass(const SessionDirPath& path, std::size_t removable,
                                                        bool others_before) {
  auto task = base::run_blocking(
      [dir = path.absolute, removable] { return base::remove_own_names(dir, own_session_names(), removable); });
  auto pass = co_await std::move(task);
  if (!pass) co_return std::unexpected(std::move(pass.error()).context("Error deleting base dir"));
  const bool others = others_before || pass->others;
  if (!pass->own_left.empty()) {
    if (others) warn_others_left(path);
    co_return std::unexpected(names_left(path, pass->own_left));
  }
  co_return others;
}

// Whether a round of the removal goes on: given by the removal of what no
// login is making, which looks at the logins' lock again before each round
// after the first. None: every round goes on.
using RoundStart = std::function<boost::asio::awaitable<base::Result<bool>>()>;

// Whether the removal takes the database lock. A directory that another
// user could write may hold a lock file that she keeps open and locked for
// ever: there its files just go.
enum class DatabaseLock { Taken, Skipped };

// Everything in it goes through the descriptor held, never by a path
// resolved again (another user who can write a directory above it could
// swap a link in meanwhile). Each round runs under the database lock (unless
// `database_lock` skips it), so that no command makes the database between
// the removal of the database and that of its key: every name but the locks
// the removal holds first (the key files last, and only once everything
// before them went), then `remove_key`, then the whole list again (the held
// locks' names last); the directory's own name goes once the database lock
// is let go. A round after the first runs only when `next_round` says so.
boost::asio::awaitable<base::Result<void>> remove_found(const FoundSessionDir& found, const KeyRemoval& remove_key,
                                                        RoundStart next_round = {},
                                                        DatabaseLock database_lock = DatabaseLock::Taken) {
  if (!found.present) {
    KIVO_CO_TRY_VOID(base::write_stdout("There was no data to be removed\n"));
    if (remove_key) {
      auto removal = remove_key();
      co_await std::move(removal);
    }
    co_return base::Result<void>{};
  }
  const std::string& dir = found.path.absolute;
  const std::size_t all = own_session_names().size();
  bool others = false;
  for (int round = 1; round <= kRemovalRounds; ++round) {
    if (round > 1 && next_round) {
      auto asking = next_round();
      auto goes_on = co_await std::move(asking);
      if (!goes_on) co_return std::unexpected(std::move(goes_on.error()));
      if (!*goes_on) break;
    }
    std::optional<SessionLockGuard> guard;
    if (database_lock == DatabaseLock::Taken) {
      auto locking = lock_database(dir);
      if (auto taken = co_await std::move(locking); !taken) {
        // A directory where no lock file can be made is one where no command
        // can make a database either.
        LOG_INFO(kFeaturesLog, "Removing the session without the database lock: {}",
                 base::format_with_causes(taken.error()));
      } else if (*taken) {
        guard = std::move(**taken);
      }
    }
    auto first_pass = removal_pass(found.path, all - kRemovalHeldLocks, others);
    auto first = co_await std::move(first_pass);
    if (!first) co_return std::unexpected(std::move(first.error()));
    others = *first;
    if (remove_key) {
      auto removal = remove_key();
      co_await std::move(removal);
    }
    auto second_pass = removal_pass(found.path, all, others);
    auto second = co_await std::move(second_pass);
    if (!second) co_return std::unexpected(std::move(second.error()));
    others = *second;
    // With entries of others the directory stays with them.
    if (others) break;
    // Everything of the session is gone: a command that makes the database
    // from here on makes its key with it. One waiting on the lock goes on
    // in the directory while it is there, and its files keep the name from
    // going (another round), or starts over in one made anew.
    guard.reset();
    auto name_removal = base::run_blocking([dir] { return base::remove_held_dir_name(dir); });
    auto name = co_await std::move(name_removal);
    if (!name) co_return std::unexpected(std::move(name.error()).context("Error deleting base dir"));
    // Not empty: another command of the session made its lock file (or its
    // files) in it since the pass. The session is gone all the same; after
    // the last round the directory stays with them.
    if (*name != base::DirNameRemoval::NotEmpty) break;
  }
  if (others) warn_others_left(found.path);
  co_return base::Result<void>{};
}

}  // namespace

KeyRemoval key_removal_of(std::shared_ptr<LocalKeyProvider> provider) {
  return [provider = std::move(provider)]() -> boost::asio::awaitable<void> {
    auto removal = provider->remove_key();
    if (auto removed = co_await std::move(removal); !removed) {
      LOG_WARN(kFeaturesLog, "Error removing local key: {}", base::format_with_causes(removed.error()));
    }
  };
}

boost::asio::awaitable<base::Result<void>> remove_base_dir(KeyRemoval remove_key) {
  auto found = find_session_dir();
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto removal = remove_found(*found, remove_key);
  co_return co_await std::move(removal);
}

namespace {

// The logins' lock tried once, without waiting: the guard when it is taken,
// or what the removal is without it (nothing removed; the reason logged, in
// the one line of every removal that leaves a login's files in place).
std::expected<SessionLockGuard, LeftSessionRemoval> logins_alone(const std::string& dir) {
  LoginsLockTry taken = try_lock_logins(dir);
  if (auto* alone = std::get_if<LoginsLockTaken>(&taken)) return std::move(alone->guard);
  std::string why = "another process holds the logins' lock";
  LeftSessionRemoval outcome = LeftSessionRemoval::LoginUnderWay;
  if (const auto* refused = std::get_if<LoginsLockRefused>(&taken)) {
    why = base::format_with_causes(refused->error);
    const auto* os = refused->error.find<base::OsError>();
    if (os != nullptr && os->code == EROFS) outcome = LeftSessionRemoval::ReadOnly;
  }
  LOG_INFO(kFeaturesLog, "A login of the session directory may be under way, its files are left in place: {}", why);
  return std::unexpected(outcome);
}

}  // namespace

boost::asio::awaitable<base::Result<LeftSessionRemoval>> remove_left_session(StillLeft still_left,
                                                                             KeyRemoval remove_key) {
  auto found = find_session_dir();
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!found->present) co_return LeftSessionRemoval::NoLongerLeft;
  const std::string dir = found->path.absolute;
  auto logins = logins_alone(dir);
  if (!logins) co_return logins.error();
  auto looking = still_left();
  auto left = co_await std::move(looking);
  if (!left) co_return std::unexpected(std::move(left.error()));
  if (!*left) co_return LeftSessionRemoval::NoLongerLeft;
  // The logins' lock was removed with the rest: a login started since locks
  // a file of its own, and a further round goes on only while that one can
  // be taken too and what is there is still left by no login.
  RoundStart next_round = [&logins, &still_left, dir]() -> boost::asio::awaitable<base::Result<bool>> {
    logins = logins_alone(dir);
    if (!logins) co_return false;
    auto again = still_left();
    co_return co_await std::move(again);
  };
  auto removal = remove_found(*found, remove_key, next_round);
  auto removed = co_await std::move(removal);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return LeftSessionRemoval::Removed;
}

namespace {

// Whether the session directory open at `held` is without its session file;
// ENOENT when no directory is held.
base::Result<bool> look_for_no_session_file(const base::UniqueFd& held) {
  if (!held) return std::unexpected(base::os_error(ENOENT));
  struct stat st;
  const std::string name(auth::kSessionFileName);
  if (::fstatat(held.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
  return errno == ENOENT;
}

// `look_for_no_session_file` on the blocking pool. What cannot be looked at
// counts as there: it is left for the session gate to report.
boost::asio::awaitable<base::Result<bool>> no_session_file(std::string dir) {
  auto looking =
      base::run_blocking([dir]() -> base::Result<bool> { return look_for_no_session_file(base::held_owned_dir(dir)); });
  auto absent = co_await std::move(looking);
  if (!absent) co_return std::unexpected(std::move(absent.error()).context("Error getting base dir"));
  co_return *absent;
}

}  // namespace

boost::asio::awaitable<bool> session_file_gone(std::string dir) {
  auto looking = base::run_blocking([dir]() -> base::Result<bool> {
    base::UniqueFd held = base::held_owned_dir(dir);
    if (!held || !base::still_there(held.get())) return true;
    return look_for_no_session_file(held);
  });
  auto gone = co_await std::move(looking);
  // A look that could not run says nothing went.
  co_return gone.value_or(false);
}

boost::asio::awaitable<base::Result<StoredSessionFound>> remove_without_session(KeyProviderFactory make_provider) {
  auto found = find_session_dir();
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!found->present) co_return StoredSessionFound::Absent;
  const std::string dir = found->path.absolute;
  {
    // Looked for once no token login of the directory is under way: a token
    // login keeps its lock from its look for a session until the session and
    // its key are stored, and the logout then ends that session.
    auto locking = lock_logins(dir, LockKind::Shared);
    SessionLockGuard logins = co_await std::move(locking);
    auto looking = no_session_file(dir);
    auto absent = co_await std::move(looking);
    if (!absent) co_return std::unexpected(std::move(absent.error()));
    if (!*absent) co_return StoredSessionFound::Present;
  }
  // Built once: its key file, when it keeps one, is looked at before the
  // removal and goes with the key files.
  auto provider = make_provider(dir);
  // A key file that others may read is refused here as every other command
  // that would use it refuses it: only the forced logout clears it.
  if (provider && std::dynamic_pointer_cast<FsKeyProvider>(*provider)) {
    auto secret = refuse_key_file_others_may_read(dir);
    if (!secret) co_return std::unexpected(std::move(secret.error()));
  }
  // What is there without a session file may be a web login's, made before
  // its temporary session is written, or a token login may have begun since
  // the look: it goes only as what no login is making, looked for again.
  KeyRemoval remove_key;
  if (provider) {
    remove_key = key_removal_of(std::move(*provider));
  } else {
    remove_key = [error = std::move(provider.error())]() -> boost::asio::awaitable<void> {
      LOG_WARN(kFeaturesLog, "Error removing local key: {}", base::format_with_causes(error));
      co_return;
    };
  }
  auto removal = remove_left_session([dir] { return no_session_file(dir); }, remove_key);
  auto removed = co_await std::move(removal);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return StoredSessionFound::Absent;
}

namespace {

// What the session file of a session directory holds: a session or none (no
// session file, one without a session, or one whose local key went with it:
// what a logout left), with the session's id on the service.
struct StoredUid {
  bool session = false;
  std::optional<std::string> uid;
};

boost::asio::awaitable<base::Result<StoredUid>> read_stored_uid(std::string session_dir,
                                                                std::shared_ptr<LocalKeyProvider> provider) {
  // The session file is replaced whole by a rename: one read sees one
  // record.
  auto storage = std::make_shared<FileSessionStorage>(
      (std::filesystem::path(session_dir) / std::string(auth::kSessionFileName)).string());
  auto loading = auth::load_session_store(std::move(storage), std::move(provider));
  auto record = co_await std::move(loading);
  // Its key gone, the session file is what a logout left.
  if (!record && auth::is_session_removed(record.error())) co_return StoredUid{};
  if (!record) co_return std::unexpected(std::move(record.error()));
  if (!*record || !(*record)->auth || (*record)->auth->is_none()) co_return StoredUid{};
  StoredUid stored{.session = true};
  if (const std::string* uid = (*record)->auth->uid()) stored.uid = *uid;
  co_return stored;
}

}  // namespace

boost::asio::awaitable<base::Result<bool>> holds_ended_session(std::string session_dir,
                                                               std::shared_ptr<LocalKeyProvider> provider,
                                                               std::optional<std::string> uid) {
  auto reading = read_stored_uid(std::move(session_dir), std::move(provider));
  auto stored = co_await std::move(reading);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!stored->session) co_return true;
  co_return uid && stored->uid == uid;
}

boost::asio::awaitable<base::Result<LeftSessionRemoval>> remove_ended_session(
    std::string session_dir, std::shared_ptr<LocalKeyProvider> provider, std::optional<std::string> uid,
    KeyRemoval remove_key) {
  StillLeft still_ended = [session_dir = std::move(session_dir), provider = std::move(provider), uid = std::move(uid)] {
    return holds_ended_session(session_dir, provider, uid);
  };
  auto removal = remove_left_session(std::move(still_ended), std::move(remove_key));
  co_return co_await std::move(removal);
}

boost::asio::awaitable<bool> session_no_longer_stored(std::string session_dir,
                                                      std::shared_ptr<LocalKeyProvider> provider,
                                                      std::optional<std::string> uid) {
  if (auto gone = session_file_gone(session_dir); co_await std::move(gone)) co_return true;
  auto reading = read_stored_uid(std::move(session_dir), std::move(provider));
  auto stored = co_await std::move(reading);
  if (!stored) {
    LOG_DEBUG(kFeaturesLog, "The stored session could not be read again: {}", base::format_with_causes(stored.error()));
    co_return false;
  }
  if (!stored->session) co_return true;
  co_return uid && stored->uid != uid;
}

boost::asio::awaitable<base::Result<void>> force_logout(KeyProviderFactory make_keyring) {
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
  // included. One that another user could write is closed to her first,
  // and what is in it goes unread, no lock in it waited on.
  auto path = session_dir_path();
  if (!path) co_return std::unexpected(std::move(path.error()).context("Error getting base dir"));
  auto held = base::hold_session_dir_to_remove(path->absolute, path->shown);
  if (!held) co_return std::unexpected(std::move(held.error()).context("Error getting base dir"));
  const FoundSessionDir found{std::move(*path), held->has_value()};
  const DatabaseLock database_lock = *held && (*held)->untrusted ? DatabaseLock::Skipped : DatabaseLock::Taken;
  // The credential store's entry and the file key go with the key files,
  // once everything before them went: a logout that cannot remove the
  // database keeps its key.
  const std::string dir = found.path.absolute;
  KeyRemoval remove_keys = [&make_keyring, dir]() -> boost::asio::awaitable<void> {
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
  };
  auto removal = remove_found(found, remove_keys, {}, database_lock);
  auto removed = co_await std::move(removal);
  if (!removed) co_return removed;
  co_return base::write_stdout("Successfully performed force logout\n");
}

}  // namespace kivo::cli
