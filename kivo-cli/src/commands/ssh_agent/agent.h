// The built-in SSH agent: an AF_UNIX socket served with `AgentSession`s,
// the processing of account events into the key store, and the listener
// that stores keys that clients add as new SSH-key items.
//
// The socket lives in a directory of mode 0700 (a missing one is made so,
// and the default one, ~/.ssh, is set so; ~/.ssh may be a link of the
// user's to a directory of the user's, followed once and held), is created
// 0600, and only peers of our own user (or root, by SO_PEERCRED) are
// served. A path where a live agent answers is refused, a stale socket of
// ours is replaced, and anything else there is left alone and refused. A
// frame longer than 256 KiB closes its connection.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"
#include "commands/ssh_agent/event_handler.h"
#include "commands/ssh_agent/key_load.h"
#include "commands/ssh_agent/key_storage.h"
#include "kivo/api/event.h"
#include "kivo/client_fwd.h"
#include "kivo/shares/open_key.h"

namespace kivo::cli::ssh_agent {

// $HOME, else the user database's home; "Could not determine home directory".
base::Result<std::filesystem::path> home_directory();
// ~/.ssh/ostrel-kivo-agent
base::Result<std::filesystem::path> default_agent_socket_path();
// Whether a live agent accepts connections on `path`. The connect never
// blocks: a listener whose queue stays full for 2 seconds (a frozen agent)
// counts as one that answers, so that nothing takes its path, and the check
// ends in that time whatever listens there.
bool agent_answers(const std::filesystem::path& path);

// The refusal of the socket at `path`, which `st` describes (from lstat),
// when it belongs neither to the user nor to root: "{path} belongs to another
// user". Nothing connects to such a socket, as its listener could hold the
// connect or learn who asked.
std::optional<base::Error> foreign_socket_refusal(const std::filesystem::path& path, const struct stat& st);

// A file of the agent's (its socket, PID file or log): inside the agent's
// directory `~/.ssh` when that is where `path` names it, reached through the
// descriptor held for that directory and never by the path again; anywhere
// else, by the path itself (`dir` empty, `name` the path).
struct AgentFile {
  std::filesystem::path path;
  std::shared_ptr<const base::UniqueFd> dir;
  std::string name;

  // The directory `name` is relative to (AT_FDCWD for a path).
  int at() const { return dir ? dir->get() : AT_FDCWD; }
  // What a socket at it is bound or connected at: the held directory's
  // name under /proc followed by `name`, or, without /proc (where the
  // directory is not reached through a link), the path.
  std::string reach() const;
};

// The agent's directory `~/.ssh`, opened once for the process and held:
// HOME and every directory on its way must be the user's or root's and
// writable by nobody else; `~/.ssh` itself is the user's directory
// (narrowed to 0700, made so when missing and `make`) or a link of the
// user's to a directory of the user's whose own way passes the same check,
// followed once ("{path} is not a directory" for anything else). Gives no
// directory when it is missing and not `make`.
base::Result<std::shared_ptr<const base::UniqueFd>> agent_directory(bool make);
// Where the agent's file at `path` is reached (see `AgentFile`), the
// agent's directory opened (and made, when `make`) if that is where it is.
base::Result<AgentFile> agent_file(const std::filesystem::path& path, bool make);

// The `--socket-path` value made absolute, else the default path.
base::Result<std::filesystem::path> agent_socket_path(const std::optional<std::string>& option);

// What the account-event processing works on.
struct AgentContext {
  std::shared_ptr<KivoClient> client;
  KeyStorage store;
  VaultFilter filter;
  // The share of a `VaultName` filter, resolved at start.
  std::optional<std::string> vault_share_id;
};

// Applies one batch through the user event handling (`handle_events`; its
// failure is wrapped as "Failed to process events"), then the SSH-key item
// changes it reports: keys of changed SSH-key items of the watched vaults
// are added or replaced (an item that is no longer an active SSH key, or
// whose key cannot be used, loses its identity), deleted items and shares
// lose theirs, and a watched share that was created or updated has its keys
// listed again. Stops at the first failure, whose chain keeps a
// session-invalidated error.
boost::asio::awaitable<base::Result<void>> process_agent_events(const api::Events& events, const AgentContext& ctx);

// Loads the keys of the agent's vaults again as at start, or of the
// order's shares alone (an every-vault agent), the share and item listings
// fetched afresh, and puts them in place of the vault identities of the
// shares loaded (keys that clients added stay). A share whose items do not
// list keeps the identities it has; the shares so passed over are the
// result, to be loaded again. Fails with the loading's error ("Failed to
// load SSH keys from vaults"), changing nothing.
boost::asio::awaitable<base::Result<std::set<std::string>>> reload_vault_keys(const AgentContext& ctx,
                                                                              const ReloadVaultKeys& order);

// The start banner on standard error.
void print_agent_banner(const std::filesystem::path& socket_path, std::uint64_t refresh_interval);

struct AgentOptions {
  std::filesystem::path socket_path;
  std::uint64_t refresh_interval = 30;
  bool session_locked = false;
  // Shares whose items the start could not list: loaded again at the first
  // poll, and at each one after until they list.
  std::set<std::string> unlisted_shares;
};

// Runs until SIGINT or SIGTERM (success, after "SSH agent stopped.") or an
// error: "Failed to bind socket", "SSH agent error", "SSH agent stopped:
// {}". The key store is emptied and the socket removed whatever the outcome.
boost::asio::awaitable<base::Result<void>> run_builtin_agent(AgentContext ctx, AgentOptions options);

// Stores every identity received on the channel as a new SSH-key item of
// `target_share_id` (none: nothing is stored); ends when the channel closes.
boost::asio::awaitable<base::Result<void>> run_item_creation_listener(std::shared_ptr<KivoClient> client,
                                                                      std::shared_ptr<NewIdentityChannel> identities,
                                                                      std::optional<std::string> target_share_id);

// The item title of a key that a client added: "SSH Key " and the comment,
// or, without one, 16 characters of the key's SHA-256 fingerprint.
std::string new_identity_title(const StoredIdentity& identity);

}  // namespace kivo::cli::ssh_agent
