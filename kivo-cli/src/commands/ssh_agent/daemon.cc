// The daemon's start, stop and status. A start goes in steps: the PID file
// is taken and locked, the socket path checked, the daemon forked, its
// record written, and only then is the daemon told to go on and waited for
// until it answers. The daemon waits, before it runs anything of its own,
// for that word from the start that forked it and ends without it: a start
// ended anywhere on the way (a signal, a failure) leaves no agent behind a
// PID file that does not name it. The PID file's lock is held by the start
// from before the fork until it is done, and a PID file whose lock is held
// reads as a start under way, unless the daemon it names answers as itself.
#include "commands/ssh_agent/daemon.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/os_error.h"
#include "base/output.h"
#include "base/own_file.h"
#include "base/proc_fd.h"
#include "base/process.h"
#include "base/shown.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "commands/ssh_agent/agent.h"
#include "kivo-fs/file_system.h"

namespace kivo::cli::ssh_agent {

namespace {

constexpr int kStopWaits = 20;
constexpr auto kStopWait = std::chrono::milliseconds(100);
// Loading the keys takes a login and a listing of the vaults: on a slow
// machine or service that can take several seconds.
constexpr int kStartWaits = 150;
constexpr std::size_t kStatusLogLines = 10;
// How much of the log's end is read for its last lines: a log may have grown
// to any size, or be a link to a large file.
constexpr std::size_t kLogTailBytes = 64 * 1024;
// A PID file holds one short record; anything longer is no record.
constexpr std::size_t kPidFileBytes = 64 * 1024;
// How often the PID file is opened again when its name was removed or
// replaced between the opening and the lock (by another start or a stop).
constexpr int kPidFileOpens = 5;

// What is at `file`, not followed.
int look(const AgentFile& file, struct stat& st) {
  return ::fstatat(file.at(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
}

// Why what lies at `file` is not taken as the PID file (or the log): what
// belongs to another user, or leads there, is refused as every output of
// theirs is; anything else names what it is.
base::Error refusal(const AgentFile& file) {
  const std::string& path = file.path.native();
  if (auto owner = fs::check_output_owner(file.at(), file.name, path); !owner) return std::move(owner.error());
  struct stat st {};
  if (look(file, st) == 0 && S_ISLNK(st.st_mode)) {
    return base::Error(fmt::format("{} is a symbolic link", base::utf8_lossy(path)));
  }
  return base::Error(fmt::format("{} is not a regular file", base::utf8_lossy(path)));
}

// Whether anything, even a dangling link, is at `file`.
bool present(const AgentFile& file) {
  struct stat st {};
  return look(file, st) == 0;
}

using base::owned_by_user_or_root;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `file` still names the file that `st` describes.
bool names(const AgentFile& file, const struct stat& st) {
  struct stat now {};
  return look(file, now) == 0 && same_file(now, st);
}

// At most `limit` bytes of `fd` from `offset` on, or the read's failure.
base::Result<std::string> read_at(int fd, off_t offset, std::size_t limit) {
  std::string text(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::pread(fd, text.data() + got, limit - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::last_os_error());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

// How a regular file to be read is reached: the PID file never through a
// link and only as the user's own; the log as its writer opens it (a link of
// the user's or root's is followed) and the user's or root's.
enum class ReadRule { PidFile, Log };

// What is refused at `path` under `rule`, `st` being what it names. A log
// of another user (or a link of theirs to it) is refused as another user's;
// anything else that is not a regular file names what it is.
base::Error read_refusal(const AgentFile& file, ReadRule rule, const struct stat& st) {
  if (rule == ReadRule::PidFile) return refusal(file);
  if (!owned_by_user_or_root(st)) return fs::foreign_output(file.path.native());
  return base::Error(fmt::format("{} is not a regular file", base::utf8_lossy(file.path.native())));
}

// Opens the regular file at `path` for reading under `rule`, without
// waiting and without opening anything else: what the path names is held
// with O_PATH and looked at first (a FIFO would wait for a writer, and
// opening some devices acts by itself), and only then opened for reading.
// The PID file, never reached through a link, is opened again by its name,
// without blocking, and taken only when it is the very file held: what
// another user could put at the name between the two opens (no device: only
// root makes those) opens harmlessly and is refused. The log, whose links
// are followed, is opened through the held descriptor under /proc, as a
// link swapped in between the two opens could lead anywhere; without /proc
// it cannot be read.
base::Result<base::UniqueFd> open_for_reading(const AgentFile& file, ReadRule rule) {
  const std::filesystem::path& path = file.path;
  const bool follow = rule == ReadRule::Log;
  if (follow) {
    struct stat link {};
    if (look(file, link) == 0 && S_ISLNK(link.st_mode) && !owned_by_user_or_root(link)) {
      return base::fail(fs::foreign_output(path.native()));
    }
  }
  base::UniqueFd held(::openat(file.at(), file.name.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!held) return std::unexpected(base::last_os_error());
  struct stat st {};
  if (::fstat(held.get(), &st) != 0) return std::unexpected(base::last_os_error());
  const bool owner = rule == ReadRule::Log ? owned_by_user_or_root(st) : st.st_uid == ::geteuid();
  if (!S_ISREG(st.st_mode) || !owner) return base::fail(read_refusal(file, rule, st));
  constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  base::UniqueFd fd;
  if (follow) {
    auto reopened = base::reopen_for_reading(held.get(), path.native(), kReadFlags);
    if (!reopened) return std::unexpected(std::move(reopened.error()));
    fd = std::move(*reopened);
  } else {
    fd = base::UniqueFd(::openat(file.at(), file.name.c_str(), kReadFlags | O_NOFOLLOW));
  }
  if (!fd) return std::unexpected(base::last_os_error());
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !same_file(opened, st)) return std::unexpected(base::os_error(ESTALE));
  return fd;
}

// Whether the agent that answers on `path` is the process `pid` of the
// user's: the credentials of the connection's peer are those of the process
// that made the listening socket. Nothing is connected to but a socket of the
// user's (the daemon's own), as another user's listener could hold the
// connect or learn who asked. A listener with no room for one more
// connection does not count as an answer yet.
bool answered_by(const AgentFile& socket, pid_t pid) {
  sockaddr_un addr{};
  const std::string path = socket.reach();
  if (path.size() >= sizeof addr.sun_path) return false;
  struct stat st {};
  if (look(socket, st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return false;
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  ucred cred{};
  socklen_t size = sizeof cred;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.pid == pid &&
         cred.uid == ::geteuid();
}

// Whether a start holds the lock of the PID file open at `fd`.
bool start_holds_lock(int fd) {
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    // Only a look: held for no longer than this.
    (void)::flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

// What the PID file holds: a record or nothing (an empty file), unless a
// start under way holds its lock.
struct PidFileContent {
  std::string text;
  std::optional<DaemonInfo> info;
  bool starting = false;
};

// Whether `info`, a whole record, names the daemon running: a live
// `ssh-agent start` of the user's that answers on the record's socket as
// itself.
bool serving(const DaemonInfo& info) {
  if (!daemon_alive(info.pid)) return false;
  auto socket = agent_file(info.socket_path, false);
  return socket && answered_by(*socket, static_cast<pid_t>(info.pid));
}

// The PID file is read only when it is a regular file of the user's, never
// through a link, and opened without waiting: a FIFO there would hold the
// command until someone wrote to it. While a start holds its lock the file
// is a start under way: the record may be half written, or name a process
// that is not yet the daemon. Anyone who could read the file, though, may
// hold its lock too (through a descriptor opened while the file was wider
// than 0600), as long as they like: so a whole record whose daemon answers
// on its socket as itself is the daemon running, whoever holds the lock. An
// empty file whose lock is free is looked at again, as the start writes its
// record before it lets go of the lock.
base::Result<PidFileContent> read_pid_file(const AgentFile& file) {
  const std::string context = fmt::format("Failed to read {}", file.path.native());
  auto fd = open_for_reading(file, ReadRule::PidFile);
  if (!fd) return base::fail(std::move(fd.error()).context(context));
  PidFileContent content;
  auto text = read_at(fd->get(), 0, kPidFileBytes);
  if (start_holds_lock(fd->get())) {
    if (text && !text->empty()) {
      if (auto info = deserialize_daemon_info(*text); info && serving(*info)) {
        return PidFileContent{std::move(*text), std::move(*info), false};
      }
    }
    content.starting = true;
    return content;
  }
  if (text && text->empty()) text = read_at(fd->get(), 0, kPidFileBytes);
  if (!text) return base::fail(std::move(text.error()).context(context));
  if (text->empty()) return content;
  auto info = deserialize_daemon_info(*text);
  if (!info) return base::fail(std::move(info.error()).context(context));
  content.text = std::move(*text);
  content.info = std::move(*info);
  return content;
}

// The last `n` lines of the log at `path`, read from at most its last
// 64 KiB, or why it cannot be shown.
base::Result<std::vector<std::string>> log_tail(const std::string& path, std::size_t n) {
  auto file = agent_file(path, false);
  if (!file) return std::unexpected(std::move(file.error()));
  auto fd = open_for_reading(*file, ReadRule::Log);
  if (!fd) {
    if (fd.error().find<base::OsError>() == nullptr) return std::unexpected(std::move(fd.error()));
    return base::fail(fmt::format("cannot read {}: {}", base::utf8_lossy(path), fd.error().message()));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return base::fail(fmt::format("cannot read {}: {}", base::utf8_lossy(path), base::last_os_error().message()));
  }
  const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  const std::size_t from = size > kLogTailBytes ? size - kLogTailBytes : 0;
  auto text = read_at(fd->get(), static_cast<off_t>(from), kLogTailBytes);
  if (!text) return base::fail(fmt::format("cannot read {}: {}", base::utf8_lossy(path), text.error().message()));
  std::vector<std::string> lines;
  for (std::string_view rest = *text; !rest.empty();) {
    const auto end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  // The first line began before what was read; it is shown cut only when
  // it is the one line there is.
  if (from > 0 && lines.size() > 1) lines.erase(lines.begin());
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

// The last line of the log that is not blank, trimmed; empty when there is
// none or the log cannot be read.
std::string last_log_line(const std::string& path) {
  auto lines = log_tail(path, kStatusLogLines);
  if (!lines) return {};
  for (auto line = lines->rbegin(); line != lines->rend(); ++line) {
    std::string_view trimmed = base::trim_ascii_white_space(*line);
    if (!trimmed.empty()) return base::utf8_lossy(trimmed);
  }
  return {};
}

// Opens the daemon's log for appending (0600, created when missing). A link
// is followed as the path names it, but the log must end at a regular file
// of the user's: another user's (or a link of theirs) is refused, and so is
// anything that is not a regular file, at once, without waiting on a FIFO.
base::Result<base::UniqueFd> open_log_file(const AgentFile& file) {
  const std::string context = fmt::format("Failed to open log file: {}", file.path.native());
  struct stat st {};
  auto opened = fs::open_output(file.at(), file.name, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY, 0600, st,
                                file.path.native());
  if (!opened) {
    const auto* os = opened.error().find<base::OsError>();
    if (os != nullptr && (os->code == ENXIO || os->code == EISDIR)) return base::fail(refusal(file).context(context));
    if (os != nullptr) return base::fail(base::Error(std::strerror(os->code)).context(context));
    return base::fail(std::move(opened.error()).context(context));
  }
  base::UniqueFd fd(*opened);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return base::fail(refusal(file).context(context));
  (void)::fchmod(fd.get(), 0600);
  return fd;
}

// The PID file of one start, taken before the daemon starts: a regular file
// of the user's, narrowed to 0600, or a new one (0600), never through a link,
// looked at without waiting, and locked (flock, without waiting) until the
// start is told, as started or failed. So two starts never write one PID
// file, and a PID file whose lock is held reads as a start under way (unless
// the daemon it names answers: see `read_pid_file`). The lock is held
// past the writing of the record, until the daemon answers: a record whose
// process has not yet become the daemon would otherwise read as stale to
// another start, which would write over it. The file is written only once
// the daemon's PID is known. A start that does not keep it (`keep`)
// discards it as its holder goes, whatever ended the start.
class PidFile {
 public:
  PidFile(PidFile&&) = default;
  PidFile& operator=(PidFile&&) = delete;
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;
  ~PidFile() { discard(); }

  static base::Result<PidFile> take(const AgentFile& file) {
    constexpr const char* kContext = "Failed to write PID file";
    const auto being_started = [&] {
      return base::fail(fmt::format("Daemon is already being started (PID file: {})", file.path.native()));
    };
    for (int attempt = 0; attempt < kPidFileOpens; ++attempt) {
      const bool existed = present(file);
      struct stat st {};
      auto opened = fs::open_output(file.at(), file.name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600,
                                    st, file.path.native());
      if (!opened) {
        const auto* os = opened.error().find<base::OsError>();
        if (os != nullptr && (os->code == ELOOP || os->code == ENXIO || os->code == EISDIR)) {
          return base::fail(refusal(file).context(kContext));
        }
        return base::fail(std::move(opened.error()).context(kContext));
      }
      base::UniqueFd fd(*opened);
      if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return base::fail(refusal(file).context(kContext));
      // An existing file keeps its mode when opened: one that others could
      // read, and so open and lock, is narrowed before its lock is taken.
      if (::fchmod(fd.get(), 0600) != 0) return base::fail(base::last_os_error().context(kContext));
      int locked = 0;
      do {
        locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
      } while (locked != 0 && errno == EINTR);
      if (locked != 0 && errno == EWOULDBLOCK) return being_started();
      if (locked != 0) return base::fail(base::last_os_error().context(kContext));
      // Between the opening and the lock, another start that failed or a
      // stop may have removed the name: the file locked is then no PID file.
      if (names(file, st)) return PidFile(file, std::move(fd), st, !existed);
    }
    return being_started();
  }

  // The record the file holds, when it holds one that reads.
  std::optional<DaemonInfo> record() const {
    auto text = read_at(fd_.get(), 0, kPidFileBytes);
    if (!text || text->empty()) return std::nullopt;
    auto info = deserialize_daemon_info(*text);
    if (!info) return std::nullopt;
    return std::move(*info);
  }

  // The whole record in place of what the file held, on disk before the
  // start is reported.
  base::Result<void> write(std::string_view text) {
    changed_ = true;
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) {
      return std::unexpected(base::last_os_error());
    }
    if (auto wrote = base::write_all(fd_.get(), text); !wrote) return wrote;
    if (::fsync(fd_.get()) != 0) return std::unexpected(base::last_os_error());
    written_ = std::string(text);
    return {};
  }

  // The start is done: the file stays, and the lock goes with the
  // descriptor (the daemon closed its copy as it started).
  void keep() { fd_.reset(); }

 private:
  PidFile(AgentFile file, base::UniqueFd fd, const struct stat& st, bool created)
      : file_(std::move(file)), fd_(std::move(fd)), st_(st), created_(created) {}

  // A start that failed leaves no PID file that it made or wrote: the name
  // is removed, under the lock, while it still holds the file taken (and,
  // once written, this start's record).
  void discard() {
    if (!fd_) return;
    bool ours = created_ || changed_;
    if (written_) {
      auto text = read_at(fd_.get(), 0, kPidFileBytes);
      ours = text && *text == *written_;
    }
    if (ours && names(file_, st_)) (void)::unlinkat(file_.at(), file_.name.c_str(), 0);
    fd_.reset();
  }

  AgentFile file_;
  base::UniqueFd fd_;
  struct stat st_;
  bool created_;
  bool changed_ = false;
  std::optional<std::string> written_;
};

// Removes the PID file of a daemon that has been stopped, when it still
// holds the record read and no start holds its lock (a start may already
// be writing its own record there).
void remove_stopped_pid_file(const AgentFile& file, const std::string& record) {
  auto fd = open_for_reading(file, ReadRule::PidFile);
  if (!fd || ::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return;
  struct stat st {};
  auto text = read_at(fd->get(), 0, kPidFileBytes);
  if (::fstat(fd->get(), &st) == 0 && names(file, st) && text && *text == record) {
    (void)::unlinkat(file.at(), file.name.c_str(), 0);
  }
}

// The word that tells a forked daemon to go on.
constexpr char kGoOn = 'g';

// The daemon, forked and waiting for the word to go on from the start that
// made it (`go_on`): until then it runs nothing of its own, and it ends at
// once, status 1, when the start ends without the word, whatever ended it,
// as the end of the start closes the pipe it waits on. A daemon not told
// to go on is ended, and waited for, as its holder goes.
class WaitingDaemon {
 public:
  // Forks the daemon: `argv` (made before the fork, as nothing else may be
  // made between a fork and an exec of a program with threads), its output
  // in `log_fd` (-1: /dev/null). The child keeps no other descriptor: none
  // of the caller's, and not the PID file's, so that the lock is the
  // start's alone.
  static base::Result<WaitingDaemon> spawn(const std::vector<char*>& argv, int log_fd) {
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) {
      return base::fail(base::Error(std::strerror(errno)).context("Failed to spawn daemon process"));
    }
    base::UniqueFd wait_end(go[0]);
    base::UniqueFd go_end(go[1]);
    const int descriptor_limit = open_descriptor_limit();
    const pid_t child = ::fork();
    if (child < 0) return base::fail(base::Error(std::strerror(errno)).context("Failed to spawn daemon process"));
    if (child == 0) run_child(argv.data(), log_fd, wait_end.get(), descriptor_limit);
    return WaitingDaemon(child, std::move(go_end));
  }

  WaitingDaemon(WaitingDaemon&& other) noexcept : pid_(std::exchange(other.pid_, -1)), go_(std::move(other.go_)) {}
  WaitingDaemon& operator=(WaitingDaemon&&) = delete;
  WaitingDaemon(const WaitingDaemon&) = delete;
  WaitingDaemon& operator=(const WaitingDaemon&) = delete;
  ~WaitingDaemon() {
    if (pid_ < 0 || !go_) return;
    // Without the word the daemon ends by itself as the pipe closes.
    go_.reset();
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t pid() const { return pid_; }

  // Tells the daemon to go on. Should it have ended meanwhile, the word is
  // lost and the wait for its answer finds it ended.
  void go_on() {
    (void)base::write_without_sigpipe(go_.get(), std::string_view(&kGoOn, 1));
    go_.reset();
  }

 private:
  WaitingDaemon(pid_t pid, base::UniqueFd go) : pid_(pid), go_(std::move(go)) {}

  // One more than the highest descriptor number the process may open, for
  // the child to close each one below it where the kernel closes no range.
  static int open_descriptor_limit() {
    rlimit limit{};
    constexpr rlim_t kMost = 1 << 20;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kMost) {
      return static_cast<int>(kMost);
    }
    return static_cast<int>(limit.rlim_cur);
  }

  // Closes every descriptor above the standard ones but `kept`, with calls
  // that are safe in the forked child alone: the numbers are not listed
  // from /proc, as a directory stream allocates.
  static void close_descriptors_but(int kept, int limit) {
    const auto keep = static_cast<unsigned>(kept);
    constexpr unsigned kFirst = STDERR_FILENO + 1;
    const bool ranges =
        (keep == kFirst || ::close_range(kFirst, keep - 1, 0) == 0) && ::close_range(keep + 1, ~0U, 0) == 0;
    if (ranges) return;
    for (int fd = static_cast<int>(kFirst); fd < limit; ++fd) {
      if (fd != kept) ::close(fd);
    }
  }

  // The forked child: only calls that are safe between a fork and an exec
  // in a program with threads (async-signal-safe ones).
  [[noreturn]] static void run_child(char* const* argv, int log_fd, int wait_end, int descriptor_limit) {
    ::setsid();
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null_fd, STDIN_FILENO);
    const int output = log_fd >= 0 ? log_fd : null_fd;
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
    // The daemon keeps nothing its caller left open (a file, a pipe a shell
    // waits on the end of), nor anything of the start: not the PID file,
    // whose lock belongs to its open file and must be the start's alone, and
    // not the pipe's other end, as the start's end must reach this child as
    // the pipe's end. The log is kept as the standard output.
    close_descriptors_but(wait_end, descriptor_limit);
    char word = 0;
    ssize_t got = 0;
    do {
      got = ::read(wait_end, &word, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1 || word != kGoOn) ::_exit(1);
    // The pipe's end is closed on exec: the daemon keeps nothing of it.
    ::execv("/proc/self/exe", argv);
    ::_exit(127);
  }

  pid_t pid_ = -1;
  base::UniqueFd go_;
};

// The daemon's command: this program again as `ssh-agent start` with the
// start's options, the socket path made absolute.
std::vector<std::string> daemon_arguments(const std::filesystem::path& exe, const std::filesystem::path& socket_path,
                                          const SshAgentDaemonCommand::Start& options) {
  std::vector<std::string> args = {exe.native(), "ssh-agent", "start", "--socket-path", socket_path.native()};
  if (options.share_id) args.insert(args.end(), {"--share-id", *options.share_id});
  if (options.vault_name) args.insert(args.end(), {"--vault-name", *options.vault_name});
  args.insert(args.end(), {"--refresh-interval", std::to_string(options.refresh_interval)});
  if (options.create_new_identities) {
    args.insert(args.end(), {"--create-new-identities", *options.create_new_identities});
  }
  return args;
}

// Makes the PID file's directory (0700) when it is missing; the agent's own
// directory was made, when missing, as it was opened.
base::Result<void> make_pid_file_dir(const AgentFile& pid_file) {
  if (pid_file.dir) return {};
  const std::filesystem::path pid_dir = pid_file.path.parent_path();
  if (pid_dir.empty() || std::filesystem::exists(pid_dir)) return {};
  if (::mkdir(pid_dir.c_str(), 0700) != 0) {
    return base::fail(base::Error(std::strerror(errno)).context("Failed to create PID file directory"));
  }
  return {};
}

// Refuses a socket path where the daemon could not be told from what is
// there already: another user's socket, before anything connects to it, and
// a socket where an agent answers, which would answer the wait for the
// daemon in place of the one started, which could only fail.
base::Result<void> check_socket_path(const AgentFile& socket) {
  constexpr const char* kContext = "Daemon failed to start";
  // Nothing is connected to but a socket: what else is there (a link
  // included, which a connect would follow) the daemon refuses itself.
  struct stat st {};
  if (look(socket, st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  if (auto refused = foreign_socket_refusal(socket.path, st)) return base::fail(std::move(*refused).context(kContext));
  if (agent_answers(socket.reach())) {
    return base::fail(
        base::Error(fmt::format("an agent is already listening on {}", socket.path.native())).context(kContext));
  }
  return {};
}

// Waits for the daemon told to go on to answer on its socket, so that the
// printed variable can be used right away; fails when it ended first. Only
// an answer of the daemon started counts: a file at the path, or another
// agent that came to answer there meanwhile, says nothing of it. The child
// is ours, so waitpid tells whether it ended; its command line would not do
// here, as it names the daemon command until the child has called execv.
base::Result<void> wait_for_answer(pid_t child, const AgentFile& socket,
                                   const std::optional<std::filesystem::path>& log_file) {
  int status = 0;
  bool ended = false;
  const auto child_running = [&] {
    if (!ended && ::waitpid(child, &status, WNOHANG) == child) ended = true;
    return !ended;
  };
  for (int i = 0; i < kStartWaits && child_running() && !answered_by(socket, child); ++i) {
    std::this_thread::sleep_for(kStopWait);
  }
  if (child_running()) return {};
  std::string cause;
  if (log_file) cause = last_log_line(log_file->native());
  if (cause.empty()) {
    cause = WIFEXITED(status) ? fmt::format("the daemon exited with status {}", WEXITSTATUS(status))
                              : fmt::format("the daemon ended by signal {}", WTERMSIG(status));
  }
  return base::fail(base::Error(std::move(cause)).context("Daemon failed to start"));
}

}  // namespace

base::Result<DaemonInfo> deserialize_daemon_info(std::string_view json) {
  return base::json::from_json<DaemonInfo>(json);
}

base::Result<std::filesystem::path> daemon_pid_file(const std::optional<std::filesystem::path>& option) {
  if (option) return *option;
  if (auto variable = base::env_text(kDaemonPidFileVariable); variable && !variable->empty()) {
    return std::filesystem::path(*variable);
  }
  auto home = home_directory();
  if (!home) return std::unexpected(std::move(home.error()));
  return *home / ".ssh" / "ostrel-kivo-agent.pid";
}

bool daemon_alive(std::uint32_t pid) {
  if (pid == 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::stringstream split(cmdline);
  for (std::string arg; std::getline(split, arg, '\0');) args.push_back(arg);
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "ssh-agent" && args[i + 1] == "start") return true;
  }
  return false;
}

base::Result<void> start_agent_daemon(const SshAgentDaemonCommand::Start& options) {
  auto pid_path = daemon_pid_file(options.pid_file);
  if (!pid_path) return std::unexpected(std::move(pid_path.error()));
  auto socket_path = agent_socket_path(options.socket_path);
  if (!socket_path) return std::unexpected(std::move(socket_path.error()));
  // The agent's directory, when the PID file, the socket or the log is in
  // it, is checked (and made) before anything is made in it or anywhere,
  // and held: each of them is reached through it.
  auto pid_place = agent_file(*pid_path, true);
  if (!pid_place) return base::fail(std::move(pid_place.error()).context("Daemon failed to start"));
  auto socket = agent_file(*socket_path, true);
  if (!socket) return base::fail(std::move(socket.error()).context("Daemon failed to start"));
  std::optional<AgentFile> log_place;
  if (options.log_file) {
    auto place = agent_file(*options.log_file, true);
    if (!place) return base::fail(std::move(place.error()).context("Daemon failed to start"));
    log_place = std::move(*place);
  }
  if (auto made = make_pid_file_dir(*pid_place); !made) return made;
  // The PID file's place is taken, and locked, before anything else: a
  // target that could not hold the record would leave an agent that no
  // command sees or stops, and two starts at once would each take the other
  // one's record for their own. From here on every failure discards it.
  auto pid_file = PidFile::take(*pid_place);
  if (!pid_file) return std::unexpected(std::move(pid_file.error()));
  if (auto info = pid_file->record(); info && daemon_alive(info->pid)) {
    return base::fail(
        fmt::format("Daemon is already running (PID: {}).\nRun 'ssh-agent daemon stop' to stop it first.", info->pid));
  }
  if (auto usable = check_socket_path(*socket); !usable) return usable;
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail("Failed to determine current executable path");
  std::vector<std::string> args = daemon_arguments(exe, *socket_path, options);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  base::UniqueFd log_fd;
  if (options.log_file) {
    auto opened = open_log_file(*log_place);
    if (!opened) return std::unexpected(std::move(opened.error()));
    log_fd = std::move(*opened);
  }

  // The daemon waits until its record is on disk: a start ended before
  // that leaves no agent, one ended after it an agent its PID file names.
  auto daemon = WaitingDaemon::spawn(argv, log_fd.get());
  if (!daemon) return std::unexpected(std::move(daemon.error()));
  log_fd.reset();
  const DaemonInfo info{static_cast<std::uint32_t>(daemon->pid()), socket_path->native(),
                        options.log_file ? std::optional<std::string>(options.log_file->native()) : std::nullopt};
  // A record not written ends the daemon, never told to go on, before the
  // failure is told.
  if (auto written = pid_file->write(base::json::to_json(info)); !written) {
    return base::fail(std::move(written.error()).context("Failed to write PID file"));
  }
  daemon->go_on();
  if (auto answered = wait_for_answer(daemon->pid(), *socket, options.log_file); !answered) return answered;
  pid_file->keep();

  std::string text = fmt::format("Daemon started (PID: {})\n", daemon->pid());
  text += fmt::format("PID file: {}\n", pid_path->native());
  if (options.log_file) text += fmt::format("Log file: {}\n", options.log_file->native());
  text += fmt::format("\nTo use this agent, run:\n  export SSH_AUTH_SOCK={}\n", socket_path->native());
  return base::write_stdout(text);
}

base::Result<void> stop_agent_daemon(const std::optional<std::filesystem::path>& pid_file_option) {
  auto pid_path = daemon_pid_file(pid_file_option);
  if (!pid_path) return std::unexpected(std::move(pid_path.error()));
  // The PID file in the agent's directory is read in the directory the
  // start checked and held, never by the path.
  auto pid_file = agent_file(*pid_path, false);
  if (!pid_file) return base::fail(std::move(pid_file.error()).context("Failed to read PID file"));
  if (!present(*pid_file)) {
    return base::fail(fmt::format("Daemon is not running (no PID file at {})", pid_path->native()));
  }
  auto content = read_pid_file(*pid_file);
  if (!content) return base::fail(std::move(content.error()).context("Failed to read PID file"));
  if (content->starting) return base::fail(fmt::format("Daemon is starting (PID file: {})", pid_path->native()));
  if (!content->info) {
    return base::fail(fmt::format("Daemon is not running (empty PID file at {})", pid_path->native()));
  }
  const DaemonInfo& info = *content->info;
  if (!daemon_alive(info.pid)) return base::fail(fmt::format("Daemon is not running (stale PID: {})", info.pid));
  const auto pid = static_cast<pid_t>(info.pid);
  ::kill(pid, SIGTERM);
  for (int i = 0; i < kStopWaits && daemon_alive(info.pid); ++i) std::this_thread::sleep_for(kStopWait);
  if (daemon_alive(info.pid)) {
    ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(kStopWait);
    if (daemon_alive(info.pid)) return base::fail("Failed to stop daemon process");
  }
  remove_stopped_pid_file(*pid_file, content->text);
  return base::write_stdout(fmt::format("Daemon stopped (PID: {})\n", info.pid));
}

base::Result<void> show_agent_daemon_status(const std::optional<std::filesystem::path>& pid_file_option) {
  auto pid_path = daemon_pid_file(pid_file_option);
  if (!pid_path) return std::unexpected(std::move(pid_path.error()));
  auto pid_file = agent_file(*pid_path, false);
  if (!pid_file) return base::fail(std::move(pid_file.error()).context("Failed to read PID file"));
  if (!present(*pid_file)) {
    return base::write_stdout(
        fmt::format("Daemon status: stopped\n  PID file: {} (not present)\n", pid_path->native()));
  }
  auto content = read_pid_file(*pid_file);
  if (!content) return base::fail(std::move(content.error()).context("Failed to read PID file"));
  if (content->starting || !content->info) {
    return base::write_stdout(fmt::format("Daemon status: {}\n  PID file: {}\n",
                                          content->starting ? "starting" : "stopped (empty PID file)",
                                          pid_path->native()));
  }
  const DaemonInfo& info = *content->info;
  const bool running = daemon_alive(info.pid);
  std::string status = "running";
  if (!running) {
    auto socket = agent_file(info.socket_path, false);
    struct stat st {};
    // What the socket's name leads to, as a path would be followed.
    const bool stale = socket && (socket->dir ? ::fstatat(socket->at(), socket->name.c_str(), &st, 0) == 0
                                              : std::filesystem::exists(info.socket_path));
    status = stale ? "stopped (stale socket)" : "stopped";
  }
  std::string text = fmt::format("Daemon status: {}\n", status);
  text += fmt::format("  PID: {}\n", info.pid);
  text += fmt::format("  Socket: {}\n", info.socket_path);
  text += fmt::format("  PID file: {}\n", pid_path->native());
  text += fmt::format("  Log file: {}\n", info.log_file.value_or("none"));
  if (info.log_file) {
    // The log's lines may hold anything (another user's, where the log was
    // not the daemon's): each is shown escaped, bytes that are no UTF-8
    // included.
    auto lines = log_tail(*info.log_file, kStatusLogLines);
    if (!lines) {
      text += base::format_shown("  Recent log:\n    {}\n", lines.error().message());
    } else if (!lines->empty()) {
      text += "  Recent log:\n";
      for (const auto& line : *lines) text += base::format_shown("    {}\n", base::utf8_lossy(line));
    }
  }
  return base::write_stdout(text);
}

}  // namespace kivo::cli::ssh_agent
