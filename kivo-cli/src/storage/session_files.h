// The names the program makes in the session directory, in one list: the
// code that makes each file takes its name from here, and the removal of
// the session takes the list.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/session_dir.h"

namespace kivo::cli {

// The file provider's key file, and the start of the names it is written
// under before it is linked there ("local.key.tmp.<pid>.<n>").
inline constexpr const char* kLocalKeyFileName = "local.key";
inline constexpr std::string_view kLocalKeyTempPrefix = "local.key.tmp.";
// The name the key file is written under before it is linked to
// `local.key`: "local.key.tmp.<pid>.<n>", one the process has not given
// before.
std::string new_local_key_temp_name();
// Whether `name` is one that `new_local_key_temp_name` gives (in any
// process).
bool is_local_key_temp_name(std::string_view name);
// The lock that the token logins of the directory take turns under.
inline constexpr const char* kLoginLockFileName = "login.lock";
// The lock that serializes the credential's first creation between
// processes.
inline constexpr const char* kKeyringLockFileName = "keyring.lock";
// The update check's record of its last run, and the chosen release track.
inline constexpr const char* kLastUpdateCheckFile = ".last_update_check";
inline constexpr const char* kUpdateTrackFileName = "update_track";
// The lock under which one command at a time creates the database with its
// key, and removes them.
inline constexpr const char* kDatabaseLockFileName = "kivo-cli.db.lock";

// Every name the program makes in the session directory, with those of the
// libraries below (the session file and its lock, the key files the account
// keeps, the database and the files its library makes beside it, the atomic
// writer's temporary files), each temporary name in the exact form its maker
// gives it, in the order the removal takes them: the session file first (the
// session is gone from then on), then the database with the files beside it,
// then the locks and the update check's files, and the key files last,
// guarded, so that a removal cut short at any point, or one that could not
// remove a name before them, leaves what the next command accepts (a
// database with its key). The database's lock comes after the keys, guarded
// too: whoever removes the database and the key holds it, and removes it
// once they are gone.
std::span<const base::OwnName> own_session_names();

}  // namespace kivo::cli
