#include "commands/ssh_agent/agent.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>

#include "base/dir_access.h"
#include "base/error_text.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/output.h"
#include "base/own_file.h"
#include "base/proc_fd.h"
#include "base/process.h"
#include "base/shown.h"
#include "base/strand_task.h"
#include "base/unique_fd.h"
#include "commands/ssh_agent/agent_session.h"
#include "commands/ssh_agent/event_handler.h"
#include "kivo/cache.h"
#include "kivo/client.h"
#include "kivo/client_access.h"
#include "kivo/events/user_event_handlers.h"
#include "kivo/events/user_events.h"
#include "kivo/item/create_kinds.h"
#include "kivo/item/get_one.h"
#include "kivo/item/list.h"
#include "kivo/session/invalidated.h"
#include "kivo/shares/list.h"
#include "kivo/ssh/sign.h"
#include "tavik/sessions/session.h"

namespace kivo::cli::ssh_agent {

namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kLog = "kivo_cli::commands::ssh_agent::agent";
constexpr const char* kModLog = "kivo_cli::commands::ssh_agent";
// How long the check of an answer on a socket waits for room in a full
// listener's queue, and how often it tries again meanwhile.
constexpr auto kAnswerWait = std::chrono::seconds(2);
constexpr int kAnswerRetryMilliseconds = 10;

base::Error os_error(std::string what, int code) {
  return base::Error(fmt::format("{}: {}", std::move(what), std::strerror(code)));
}

bool is_watched(const AgentContext& ctx, const std::string& share_id) {
  if (!ctx.filter) return true;
  if (ctx.filter->kind == VaultSelector::Kind::ShareId) return share_id == ctx.filter->value;
  return ctx.vault_share_id && share_id == *ctx.vault_share_id;
}

}  // namespace

bool agent_answers(const std::filesystem::path& path) {
  sockaddr_un addr{};
  // A path cut to fit would name another socket.
  if (path.native().size() >= sizeof addr.sun_path) return false;
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  // A local connect without blocking either connects, is refused (no
  // listener: a stale socket) or finds the listener's queue full (EAGAIN);
  // it never stays in progress. A full queue is tried again until the
  // deadline: a live agent takes its waiting connections within it.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    if (std::chrono::steady_clock::now() >= deadline) return true;
    (void)::poll(nullptr, 0, kAnswerRetryMilliseconds);
  }
}

std::optional<base::Error> foreign_socket_refusal(const std::filesystem::path& path, const struct stat& st) {
  if (S_ISSOCK(st.st_mode) && !base::owned_by_user_or_root(st)) return base::foreign_file(path.native());
  return std::nullopt;
}

namespace {

// The listening socket and the name it was made at: a path, or a name inside
// the directory held (the user's own directory that ~/.ssh links to), where
// it is removed again at the end without resolving the link a second time.
struct ListeningSocket {
  int fd = -1;
  base::UniqueFd dir;
  std::string name;

  void remove_name() const { (void)::unlinkat(dir ? dir.get() : AT_FDCWD, name.c_str(), 0); }
};

// The directory that the link of the user's at `dir` (the entry `name` of
// the checked directory `above`) names, when it is a directory of the
// user's, opened and narrowed to 0700; anything else is "{dir} is not a
// directory", as a link is where it is not followed, and without /proc to
// reach the directory held the link is refused too. The link is read
// through a descriptor of the very link looked at, so a link swapped in at
// `dir` meanwhile is never read. The way to its target is walked as HOME's
// is (`base::open_dir_checking_way`): a link on that way is followed, its
// own target's way checked too, and every directory met passes the
// directory checks. Only the target's last part is opened without following
// (O_NOFOLLOW, from its checked parent): a link there (the link naming
// another link) is "{dir} is not a directory".
base::Result<base::UniqueFd> open_linked_directory(int above, const std::string& name,
                                                   const std::filesystem::path& dir) {
  const auto not_a_directory = [&] { return base::fail(fmt::format("{} is not a directory", dir.native())); };
  base::UniqueFd link(::openat(above, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!link || ::fstat(link.get(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) {
    return not_a_directory();
  }
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlinkat(link.get(), "", target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return not_a_directory();
  target.resize(static_cast<std::size_t>(length));
  // A trailing slash would make the open follow a link at the last name.
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  // A relative target is read from the link's own directory, as the kernel
  // reads it.
  const std::filesystem::path resolved =
      target.front() == '/' ? std::filesystem::path(target) : dir.parent_path() / target;
  const std::string last = resolved.filename().native();
  base::UniqueFd held;
  if (last.empty() || last == "." || last == "..") {
    // No link can stand at such a name: the whole way is checked.
    auto opened = base::open_dir_checking_way(resolved.native());
    if (!opened) {
      if (opened.error().find<base::OsError>() != nullptr) return not_a_directory();
      return std::unexpected(std::move(opened.error()));
    }
    held = std::move(*opened);
  } else {
    auto parent = base::open_dir_checking_way(resolved.parent_path().native());
    if (!parent) {
      if (parent.error().find<base::OsError>() != nullptr) return not_a_directory();
      return std::unexpected(std::move(parent.error()));
    }
    held = base::UniqueFd(::openat(parent->get(), last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!held || ::fstat(held.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return not_a_directory();
  }
  // The agent's files are reached in it through /proc: without it, nothing
  // is done.
  if (!base::proc_names(held.get())) {
    return base::fail(fmt::format("{} cannot be followed safely without /proc", dir.native()));
  }
  if ((st.st_mode & 0077) != 0 && ::fchmod(held.get(), 0700) != 0) {
    return base::fail(os_error("cannot restrict " + dir.native(), errno));
  }
  return held;
}

// Opens the agent's directory at `dir` (HOME's `.ssh`): see
// `agent_directory`. Nothing is made, narrowed or bound before HOME's way
// has passed, nor before the way to a link's target has.
base::Result<base::UniqueFd> open_agent_directory(const std::filesystem::path& dir, bool make) {
  auto home = base::open_dir_checking_way(dir.parent_path().native());
  if (!home) return std::unexpected(std::move(home.error()));
  const std::string name = dir.filename().native();
  struct stat st {};
  if (::fstatat(home->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT || !make) return std::unexpected(base::last_os_error());
    if (::mkdirat(home->get(), name.c_str(), 0700) != 0 && errno != EEXIST)
      return base::fail(os_error("cannot create " + dir.native(), errno));
    if (::fstatat(home->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return base::fail(os_error("cannot create " + dir.native(), errno));
  }
  if (S_ISLNK(st.st_mode)) return open_linked_directory(home->get(), name, dir);
  if (!S_ISDIR(st.st_mode)) return base::fail(fmt::format("{} is not a directory", dir.native()));
  // Looked at and narrowed through a descriptor of the very directory looked
  // at: a link or another directory swapped in at its name meanwhile is
  // left alone.
  base::UniqueFd held(::openat(home->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat now {};
  if (!held || ::fstat(held.get(), &now) != 0) return base::fail(os_error("cannot open " + dir.native(), errno));
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    return base::fail(os_error("cannot open " + dir.native(), ESTALE));
  if (now.st_uid == ::geteuid()) {
    if ((now.st_mode & 0077) != 0 && ::fchmod(held.get(), 0700) != 0)
      return base::fail(os_error("cannot restrict " + dir.native(), errno));
    return held;
  }
  // Root's directory is taken as any directory on the way is: when nobody
  // else can write it.
  if (!base::owned_by_user_or_root(now)) return base::fail(base::foreign_file(dir.native()));
  return base::open_dir_checking_way(dir.native());
}

std::mutex agent_directory_mutex;
std::shared_ptr<const base::UniqueFd> agent_directory_held;

base::Result<std::filesystem::path> agent_directory_path() {
  auto home = home_directory();
  if (!home) return std::unexpected(std::move(home.error()));
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(*home, ec);
  if (ec) return base::fail(os_error("cannot resolve " + home->native(), ec.value()));
  return absolute / ".ssh";
}

// The listening socket at `socket`, after the checks of the header. A
// missing directory is made 0700; the agent's own directory is opened and
// checked as `agent_directory` says, and the socket is made, looked at and
// removed inside the directory held, reached through /proc; a directory the
// user named elsewhere, such as /tmp, keeps its mode, and the socket's own
// mode and the peer check guard it.
base::Result<ListeningSocket> bind_agent_socket(const AgentFile& socket) {
  const std::filesystem::path& path = socket.path;
  if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    return base::fail(
        fmt::format("socket path is longer than {} bytes: {}", sizeof(sockaddr_un{}.sun_path) - 1, path.native()));
  }
  ListeningSocket made;
  made.name = socket.name;
  if (socket.dir) {
    made.dir = base::UniqueFd(::fcntl(socket.dir->get(), F_DUPFD_CLOEXEC, 0));
    if (!made.dir) return base::fail(os_error("cannot listen on " + path.native(), errno));
  } else {
    const std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno != ENOENT || ::mkdir(dir.c_str(), 0700) != 0)
        return base::fail(os_error("cannot create " + dir.native(), errno));
    } else if (!S_ISDIR(st.st_mode)) {
      return base::fail(fmt::format("{} is not a directory", dir.native()));
    }
  }
  // The path that the socket is bound and connected at.
  const std::string reach = socket.reach();
  if (reach.size() >= sizeof(sockaddr_un{}.sun_path))
    return base::fail(os_error("cannot listen on " + path.native(), ENAMETOOLONG));
  const int at = socket.at();
  struct stat st {};
  if (::fstatat(at, made.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::fail(fmt::format("{} exists and is not a socket", path.native()));
    if (auto refused = foreign_socket_refusal(path, st)) return base::fail(std::move(*refused));
    if (agent_answers(reach)) return base::fail(fmt::format("an agent is already listening on {}", path.native()));
    // Root's socket may answer for the user, but only a stale socket of the
    // user's own is replaced.
    if (st.st_uid != ::geteuid()) return base::fail(base::foreign_file(path.native()));
    if (::unlinkat(at, made.name.c_str(), 0) != 0)
      return base::fail(os_error("cannot remove stale socket " + path.native(), errno));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(os_error("socket", errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, reach.c_str(), reach.size());
  // The umask makes the socket owner-only (0600) from the moment it exists.
  // Nothing changes its mode by path afterwards: a link swapped in at the
  // name would take the change to whatever it leads to.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int code = bound != 0 ? bind_errno : errno;
    ::close(fd);
    return base::fail(os_error("cannot listen on " + path.native(), code));
  }
  made.fd = fd;
  return made;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  return cred.uid == ::geteuid() || cred.uid == 0;
}

asio::awaitable<void> serve_connection(stream_protocol::socket socket, KeyStorage store) {
  AgentSession session(std::move(store));
  for (;;) {
    std::uint8_t header[4];
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), use_tuple);
    if (ec) co_return;
    const std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | header[3];
    if (size > ssh::agent::kMaxMessageSize) {
      LOG_WARN(kLog, "Closing connection: message of {} bytes is over the {} byte limit", size,
               ssh::agent::kMaxMessageSize);
      co_return;
    }
    base::SecretBytes body(size);
    auto [read_ec, read_n] = co_await asio::async_read(socket, asio::buffer(body.data(), body.size()), use_tuple);
    if (read_ec) co_return;
    const base::Bytes answer = co_await session.handle(body.span());
    const base::SecretBytes framed = ssh::agent::frame(answer);
    auto [write_ec, written] =
        co_await asio::async_write(socket, asio::buffer(framed.data(), framed.size()), use_tuple);
    if (write_ec) co_return;
  }
}

using Outcome = base::Result<void>;

constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

bool is_resource_shortage(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int code = ec.value();
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

asio::awaitable<Outcome> accept_loop(stream_protocol::acceptor& acceptor, KeyStorage store) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec && is_resource_shortage(ec)) {
      // Out of descriptors or memory for now: keep serving the connections
      // already open and try again shortly, rather than end the agent.
      LOG_WARN(kLog, "Cannot accept a connection: {}; trying again in {} ms", ec.message(), kAcceptRetryDelay.count());
      asio::steady_timer pause(acceptor.get_executor(), kAcceptRetryDelay);
      auto [wait_ec] = co_await pause.async_wait(use_tuple);
      if (wait_ec) co_return base::fail(base::Error(wait_ec.message()).context("SSH agent error"));
      continue;
    }
    if (ec) co_return base::fail(base::Error(ec.message()).context("SSH agent error"));
    if (!peer_is_us(socket.native_handle())) {
      LOG_WARN(kLog, "Refusing a connection from another user");
      continue;
    }
    // Each connection is served beside the agent's loops, on a strand of its own.
    asio::co_spawn(base::parallel_strand(acceptor.get_executor()), serve_connection(std::move(socket), store),
                   asio::detached);
  }
}

asio::awaitable<Outcome> event_loop(std::shared_ptr<AgentEventChannel> channel,
                                    std::shared_ptr<AgentEventHandler> handler, const AgentContext& ctx) {
  for (;;) {
    auto [ec, event] = co_await channel->async_receive(use_tuple);
    if (ec) co_return Outcome{};
    base::Result<void> processed;
    if (const auto* batch = std::get_if<api::Events>(&event)) {
      auto applying = process_agent_events(*batch, ctx);
      processed = co_await std::move(applying);
    } else {
      auto reloading = reload_vault_keys(ctx, std::get<ReloadVaultKeys>(event));
      auto unlisted = co_await std::move(reloading);
      if (unlisted) {
        // Their keys are served as they were until a later poll lists them.
        handler->mark_shares_stale(*unlisted);
        continue;
      }
      processed = std::unexpected(std::move(unlisted.error()));
    }
    if (processed) continue;
    if (processed.error().is<SessionInvalidatedError>())
      co_return base::fail(ssh_agent_stopped_error(processed.error()));
    auto session = co_await current_session(*ctx.client);
    if (!session) co_return base::fail(ssh_agent_stopped_error(processed.error()));
    LOG_WARN(kLog, "Error processing events: {}", processed.error().message());
    // The lost batch is not delivered again: what it changed is found by
    // loading the vault keys again at the next poll.
    handler->mark_keys_stale();
  }
}

asio::awaitable<Outcome> listen_for_events(std::shared_ptr<KivoClient> client,
                                           std::shared_ptr<AgentEventHandler> handler, std::uint64_t interval) {
  base::Error stopped = co_await run_user_event_listener(std::move(client), std::move(handler), interval);
  LOG_INFO(kLog, "Event listener task finished");
  co_return base::fail(std::move(stopped));
}

asio::awaitable<Outcome> wait_for_stop_signal() {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  auto [ec, number] = co_await signals.async_wait(use_tuple);
  if (ec) co_return base::fail(base::Error(ec.message()).context("SSH agent error"));
  base::write_stderr("Received Ctrl+C, shutting down...\n");
  co_return Outcome{};
}

template <class... T>
Outcome first_outcome(std::variant<T...> v) {
  return std::visit([](auto& o) -> Outcome { return std::move(o); }, v);
}

// Serves the key of an active SSH-key item as it is now; an item whose key
// cannot be used loses the identity it had.
asio::awaitable<void> serve_item_key(const AgentContext& ctx, const Item& item) {
  auto candidate = ssh_key_candidate_from_item(item);
  std::optional<StoredIdentity> identity;
  if (candidate) {
    if (auto made = co_await identity_from_candidate(*candidate)) identity = std::move(*made);
  }
  if (!identity) {
    // Fails only when the item served no key: then there is none to remove.
    (void)co_await ctx.store.remove_item_identity(item.share_id, item.id);
    co_return;
  }
  co_await ctx.store.upsert_vault_identity(std::move(*identity));
}

asio::awaitable<base::Result<std::string>> store_new_identity(std::shared_ptr<KivoClient> client,
                                                              const StoredIdentity& identity, std::string share_id) {
  auto key = unmask_private_key(identity);
  if (!key) co_return base::fail(std::move(key.error()).context("Error decrypting private key"));
  const std::string title = new_identity_title(identity);
  const base::SecretString private_text = ssh::PrivateKey::unencrypted(key->clone()).to_openssh();
  // The one creation operation of SSH-key items, so that the item and its
  // usage event are the same as those of `item create ssh-key`.
  auto creating = create_ssh_key_item(*client, std::move(share_id), std::nullopt, title, private_text,
                                      key->public_key().to_openssh(), std::nullopt);
  auto id = co_await std::move(creating);
  if (!id) co_return base::fail(std::move(id.error()).context("Failed to create SSH key item"));
  co_return std::move(*id);
}

}  // namespace

base::Result<std::filesystem::path> home_directory() {
  if (auto home = base::env_text("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
    return std::filesystem::path(pw->pw_dir);
  }
  return base::fail("Could not determine home directory");
}

std::string AgentFile::reach() const {
  if (dir && base::proc_names(dir->get())) return base::proc_path_of(dir->get()) + "/" + name;
  return path.native();
}

base::Result<std::shared_ptr<const base::UniqueFd>> agent_directory(bool make) {
  std::lock_guard lock(agent_directory_mutex);
  if (agent_directory_held) return agent_directory_held;
  auto dir = agent_directory_path();
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto opened = open_agent_directory(*dir, make);
  if (!opened) {
    const auto* os = opened.error().find<base::OsError>();
    if (!make && os != nullptr && os->code == ENOENT) return std::shared_ptr<const base::UniqueFd>();
    return std::unexpected(std::move(opened.error()));
  }
  agent_directory_held = std::make_shared<const base::UniqueFd>(std::move(*opened));
  return agent_directory_held;
}

base::Result<AgentFile> agent_file(const std::filesystem::path& path, bool make) {
  AgentFile file{path, nullptr, path.native()};
  auto dir = agent_directory_path();
  if (!dir || path.parent_path() != *dir || path.filename().empty()) return file;
  auto held = agent_directory(make);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return file;
  file.dir = std::move(*held);
  file.name = path.filename().native();
  return file;
}

base::Result<std::filesystem::path> default_agent_socket_path() {
  auto home = home_directory();
  if (!home) return std::unexpected(std::move(home.error()));
  return *home / ".ssh" / "ostrel-kivo-agent";
}

base::Result<std::filesystem::path> agent_socket_path(const std::optional<std::string>& option) {
  // Absolute, so that the printed SSH_AUTH_SOCK line works from any directory.
  if (option) {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(*option, ec);
    if (ec) return base::fail(os_error("cannot resolve " + *option, ec.value()));
    return path;
  }
  return default_agent_socket_path();
}

boost::asio::awaitable<base::Result<void>> process_agent_events(const api::Events& events, const AgentContext& ctx) {
  auto handled = co_await handle_events(*ctx.client, events);
  if (!handled) co_return base::fail(std::move(handled.error()).context("Failed to process events"));
  const SshKeyItemChanges changes = ssh_key_item_changes(*handled);
  for (const auto& share_id : changes.shares_removed) co_await ctx.store.remove_share_identities(share_id);
  for (const auto& item : changes.removed) {
    // Fails only when the item served no key: then there is none to remove.
    if (is_watched(ctx, item.share_id)) (void)co_await ctx.store.remove_item_identity(item.share_id, item.item_id);
  }
  for (const auto& item : changes.updated) {
    if (is_watched(ctx, item.share_id)) co_await serve_item_key(ctx, item);
  }
  for (const auto& share_id : changes.shares_to_reload) {
    if (!is_watched(ctx, share_id)) continue;
    auto items = co_await list_items(*ctx.client, share_id);
    if (!items) co_return base::fail(std::move(items.error()).context("Error listing items"));
    for (const auto& item : *items) {
      if (ssh_key_candidate_from_item(item)) co_await serve_item_key(ctx, item);
    }
  }
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<std::set<std::string>>> reload_vault_keys(const AgentContext& ctx,
                                                                              const ReloadVaultKeys& order) {
  // The vault of a filter is one share, listed whole or not at all.
  const std::optional<std::set<std::string>> only = ctx.filter ? std::nullopt : order.shares;
  // A batch that failed half-way may have left the share and item listings
  // cached as they were before it: they are fetched afresh. The share list
  // is fetched for a few shares too, so that a share that went is no longer
  // listed.
  auto dropping_shares = invalidate_share_cache(*ctx.client);
  co_await std::move(dropping_shares);
  if (only) {
    for (const auto& share_id : *only) {
      auto dropping_items = invalidate_items_cache(*ctx.client, share_id);
      co_await std::move(dropping_items);
    }
  } else {
    Cache cache = *client_cache(*ctx.client);
    co_await cache.invalidate<ItemsCacheEntry>();
  }
  auto loading = load_vault_keys(*ctx.client, ctx.filter, only);
  auto keys = co_await std::move(loading);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  std::set<std::string> unlisted = std::move(keys->unlisted_shares);
  // A share loaded (a share that went included) gets what the load found;
  // one whose items did not list keeps what it had.
  auto replacing = ctx.store.replace_share_identities(std::move(keys->identities), [&](const std::string& share_id) {
    return (!only || only->contains(share_id)) && !unlisted.contains(share_id);
  });
  const std::size_t served = co_await std::move(replacing);
  LOG_INFO(kLog, "Reloaded {} SSH key(s)", served);
  co_return unlisted;
}

void print_agent_banner(const std::filesystem::path& socket_path, std::uint64_t refresh_interval) {
  std::string text = "SSH agent started successfully!\n";
  text += "To use this agent, run:\n";
  text += fmt::format("  export SSH_AUTH_SOCK={}\n", socket_path.native());
  if (refresh_interval != 0)
    text += fmt::format("\nKeys will refresh automatically every {} seconds.\n", refresh_interval);
  text += "\nPress Ctrl+C to stop the agent.\n";
  base::write_stderr(text);
}

boost::asio::awaitable<base::Result<void>> run_builtin_agent(AgentContext ctx, AgentOptions options) {
  if (options.refresh_interval != 0) {
    LOG_INFO(kLog, "Automatic key refresh enabled (every {} seconds)", options.refresh_interval);
  } else {
    LOG_INFO(kLog, "Automatic key refresh disabled");
  }
  // The socket is checked and listening before anything names it: a path
  // refused (another user's socket, an agent already there) is never
  // announced for clients to use.
  auto socket = agent_file(options.socket_path, true);
  if (!socket) co_return base::fail(std::move(socket.error()).context("Failed to bind socket"));
  auto listening = bind_agent_socket(*socket);
  if (!listening) co_return base::fail(std::move(listening.error()).context("Failed to bind socket"));
  base::write_stderr(fmt::format("SSH agent listening on: {}\n", options.socket_path.native()));
  print_agent_banner(options.socket_path, options.refresh_interval);
  auto executor = co_await asio::this_coro::executor;
  stream_protocol::acceptor acceptor(executor);
  acceptor.assign(stream_protocol(), listening->fd);

  auto channel = std::make_shared<AgentEventChannel>(executor, kAgentEventChannelSize);
  auto handler = std::make_shared<AgentEventHandler>(channel, options.refresh_interval);
  handler->mark_shares_stale(options.unlisted_shares);
  Outcome outcome;
  if (!options.session_locked && options.refresh_interval > 0) {
    auto race = accept_loop(acceptor, ctx.store) || event_loop(channel, handler, ctx) ||
                listen_for_events(ctx.client, handler, options.refresh_interval) || wait_for_stop_signal();
    outcome = first_outcome(co_await std::move(race));
  } else {
    // No refresh: the store keeps what was loaded and what clients add.
    auto race = accept_loop(acceptor, ctx.store) || wait_for_stop_signal();
    outcome = first_outcome(co_await std::move(race));
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  listening->remove_name();
  co_await ctx.store.remove_all_identities();
  if (!outcome) {
    if (outcome.error().is<SessionInvalidatedError>()) {
      LOG_ERROR(kLog, "Ostrel Kivo session is no longer valid, all keys have been removed from the agent");
    }
    co_return outcome;
  }
  base::write_stderr("SSH agent stopped.\n");
  co_return outcome;
}

std::string new_identity_title(const StoredIdentity& identity) {
  if (!identity.comment.empty()) return "SSH Key " + identity.comment;
  std::string fingerprint = ssh::sha256_fingerprint(identity.key_data);
  for (auto at = fingerprint.find("SHA256:"); at != std::string::npos; at = fingerprint.find("SHA256:")) {
    fingerprint.erase(at, 7);
  }
  return "SSH Key " + fingerprint.substr(0, 16);
}

boost::asio::awaitable<base::Result<void>> run_item_creation_listener(std::shared_ptr<KivoClient> client,
                                                                      std::shared_ptr<NewIdentityChannel> identities,
                                                                      std::optional<std::string> target_share_id) {
  for (;;) {
    auto [ec, identity] = co_await identities->async_receive(use_tuple);
    if (ec) co_return base::Result<void>{};
    LOG_INFO(kModLog, "Received SSH key item create event");
    if (!target_share_id) {
      LOG_INFO(kModLog, "Not storing the ssh key in Kivo because no target share is defined");
      continue;
    }
    auto creating = store_new_identity(client, *identity, *target_share_id);
    auto created = co_await std::move(creating);
    if (created) {
      base::write_stderr(base::format_shown("Created a new item: {} [{}]\n", new_identity_title(*identity), *created));
    } else {
      base::write_stderr(base::format_shown("[ERROR] Failed to create new item for the new ssh key: {}\n",
                                            base::format_with_causes(created.error())));
    }
  }
}

}  // namespace kivo::cli::ssh_agent
