// The names the program makes in the session directory: those of the
// program's own files (its key file, its locks, the update check's files),
// defined here for the code that makes each of them, and the one list of
// every name, with those the libraries below define (the session file, the
// database, the account's key files), that the removal of the session takes.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/session_dir.h"

namespace kivo::cli {

// The file provider's key file, and the start of the names it is written
// under before it is put in place ("local.key.tmp.<pid>.<n>").
inline constexpr const char* kLocalKeyFileName = "local.key";
inline constexpr std::string_view kLocalKeyTempPrefix = "local.key.tmp.";
// The name the key file is written under before it is put in place as
// `local.key`: "local.key.tmp.<pid>.<n>", one the process has not given
// before.
std::string new_local_key_temp_name();
// Whether `name` is one that `new_local_key_temp_name` gives (in any
// process).
bool is_local_key_temp_name(std::string_view name);
// The update check's record of its last run, and the chosen release track.
inline constexpr const char* kLastUpdateCheckFile = ".last_update_check";
inline constexpr const char* kUpdateTrackFileName = "update_track";

// The locks of the session directory, each an flock(2) on a file of its own
// in it, waited on without a limit unless said otherwise. Every process takes
// them in this order:
//
//   login.lock        a login's span, from its look for a stored session to
//                     its one write of the whole session: a token login's
//                     exclusive, a web login's shared (its wait for the
//                     browser included); the session gate's read of the
//                     stored session, and a plain logout's look for the
//                     session file, shared and for that read alone; every
//                     removal of a session but the forced logout's (a half
//                     session, what a logout left, a session ended at the
//                     service or by a logout), exclusive, tried once without
//                     waiting (held or not to be taken: a login may be under
//                     way, nothing is removed) and kept until the removal
//                     ends, its file among the last names removed
//   login-writes.lock the logins' turns to store their sessions (exclusive),
//                     taken once the service gave the login its session
//   session.lock      the session file's reads (shared) and writes
//                     (exclusive); named after the session file
//                     (`lock_file_path`, storage/session_storage.h)
//   kivo-cli.db.lock  the database made with its key, and the session removed
//                     with them (exclusive)
//   keyring.lock      the credential's first creation (exclusive)
//
// Each is acquired after the ones above it: a process holding one may take
// one below it (`login-writes.lock` under `login.lock` in a login;
// `session.lock` under `login.lock` in the gate, in a token login and in the
// look again of a removal, and under `login-writes.lock` in a login's one
// write of its session; `kivo-cli.db.lock` under `login.lock` in every
// removal but the forced logout's; `keyring.lock`, while the key is fetched,
// under `session.lock` or `kivo-cli.db.lock`), and none is ever taken while
// one below it is held, so no two processes wait on each other.
//
// The lock of the logins' spans, under which every removal looks again
// (storage/login_lock.h).
inline constexpr const char* kLoginLockFileName = "login.lock";
// The lock that the logins of the directory, of either kind, take turns
// under to store their sessions (storage/login_turn.h).
inline constexpr const char* kLoginWritesLockFileName = "login-writes.lock";
// The lock under which one command at a time creates the database with its
// key, and removes them.
inline constexpr const char* kDatabaseLockFileName = "kivo-cli.db.lock";
// The lock that serializes the credential's first creation between
// processes.
inline constexpr const char* kKeyringLockFileName = "keyring.lock";

// Every name the program makes in the session directory, with those of the
// libraries below (the session file and its lock, the key files the account
// keeps, the database and the files its library makes beside it, the atomic
// writer's temporary files), each temporary name in the exact form its maker
// gives it, in the order the removal takes them: the session file first (the
// session is gone from then on), then the database with the files beside it,
// then the locks nobody holds over a removal and the update check's files,
// the key files, guarded, so that a removal cut short at any point, or one
// that could not remove a name before them, leaves what the next command
// accepts (a database with its key), and last the `kRemovalHeldLocks` locks
// that a removal holds while it removes, guarded too, in the order they are
// taken (the logins' lock last): whoever removes the database and the key
// holds the database's lock, and a removal of what no login is making holds
// the logins' lock, and each removes its lock once everything before it is
// gone.
inline constexpr std::size_t kRemovalHeldLocks = 2;
std::span<const base::OwnName> own_session_names();

}  // namespace kivo::cli
