#include "features/key_providers.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/blocking.h"
#include "base/dir_access.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/own_file.h"
#include "base/process.h"
#include "base/session_dir.h"
#include "base/temp_name.h"
#include "base/unique_fd.h"
#include "features/keyring.h"
#include "storage/session_files.h"

namespace kivo::cli {

namespace {

constexpr const char* kLog = "kivo_cli::features";

base::SecretBytes random_key() {
  base::SecretBytes key(kLocalKeySize);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) std::abort();
  return key;
}

// The session directory, checked and held open for one operation: the key
// file is read, made and removed relative to it, so a directory swapped for
// a link after the check sends nothing elsewhere. Shared with the blocking
// task that works in it.
base::Result<std::shared_ptr<const base::UniqueFd>> open_held_dir(const std::string& dir, std::string_view context) {
  auto fd = base::open_owned_dir(dir, context);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return std::make_shared<const base::UniqueFd>(std::move(*fd));
}

// The refusal `text` of the key file in the directory `dir`, with the way
// out when that is the session directory held for the process.
base::Error key_refusal(int dir, std::string text) { return base::Error(base::refusal_in_dir(dir, text)); }

// Reads the key file (never through a link, nor when it has another name),
// refused unread when anyone but the user may read it (a key that others
// may have read keeps nothing secret), and checks its length.
base::Result<LocalKey> read_key_file(int dir, const std::string& path) {
  constexpr std::string_view kContext = "Error reading local key file";
  auto fd = base::open_own_file_at(dir, kLocalKeyFileName, O_RDONLY, 0, path, base::OtherLinks::Refused);
  if (!fd) return std::unexpected(std::move(fd.error()).context(std::string(kContext)));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(base::last_os_error().context(std::string(kContext)));
  auto readable = base::readable_by_others(fd->get(), st);
  if (!readable) return std::unexpected(std::move(readable.error()).context(std::string(kContext)));
  if (*readable) return base::fail(fmt::format(fmt::runtime(kLocalKeyReadableText), base::display_path(path)));
  // One byte more than a key: a longer file shows.
  LocalKey content(kLocalKeySize + 1);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::read(fd->get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::last_os_error().context(std::string(kContext)));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done != kLocalKeySize) {
    return base::fail(key_refusal(
        dir, fmt::format("Local key file has an invalid length, refusing to use it: {}", base::display_path(path))));
  }
  content.resize(kLocalKeySize);
  return content;
}

// Whether `error` is a missing file's or directory's.
bool is_missing(const base::Error& error) {
  const auto* os = error.find<base::OsError>();
  return os != nullptr && os->code == ENOENT;
}

enum class Created { Yes, AlreadyThere };

// Puts the file at `temp` in place as the key file, replacing nothing, in
// one step, so that it never has two names. A file system that cannot
// rename without replacing (EINVAL, or ENOSYS from an older kernel) has it
// renamed plainly once no key file is seen at the name: keys are made only
// under the database lock, so no other command of the program makes one
// between the look and the rename. The key is never linked to its name (a
// cached link count would show it with two names for a while). EEXIST: a
// key file is there already.
int place_key_file(int dir, const std::string& temp) {
  if (::renameat2(dir, temp.c_str(), dir, kLocalKeyFileName, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st {};
  if (::fstatat(dir, kLocalKeyFileName, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  if (::renameat(dir, temp.c_str(), dir, kLocalKeyFileName) != 0) return errno;
  return 0;
}

// Creates the key file with its whole content in one step: the key goes to a
// new temporary file, which is then put in place under the name, never over
// one that exists, so a key that another process made first is never
// replaced, and no reader ever sees a half-written key.
base::Result<Created> create_key_file(int dir, const base::SecretBytes& key) {
  auto made = base::create_temp_file_at(dir, new_local_key_temp_name);
  if (!made) return std::unexpected(std::move(made.error()));
  base::UniqueFd fd = std::move(made->fd);
  const std::string& temp = made->name;
  auto fail_with = [&](int err) -> base::Result<Created> {
    fd.reset();
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(base::os_error(err));
  };
  std::size_t done = 0;
  while (done < key.size()) {
    ssize_t n = ::write(fd.get(), key.data() + done, key.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail_with(errno);
  fd.reset();
  const int err = place_key_file(dir, temp);
  if (err == 0) return Created::Yes;
  ::unlinkat(dir, temp.c_str(), 0);
  if (err == EEXIST) return Created::AlreadyThere;
  return std::unexpected(base::os_error(err));
}

// Removes the other names of the key file when every one of them is a
// temporary name of the key's own in the directory, provably the very file
// (same device and inode): what a run of an earlier version, which linked
// its key in place and then removed the temporary name, leaves when it was
// killed between the two. Any other name stays, and the read refuses the
// file for its other names.
void drop_leftover_temp_links(int dir) {
  struct stat key {};
  if (::fstatat(dir, kLocalKeyFileName, &key, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(key.st_mode) || key.st_nlink < 2 ||
      key.st_uid != ::geteuid()) {
    return;
  }
  base::UniqueFd reading(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!reading) return;
  DIR* stream = ::fdopendir(reading.get());
  if (stream == nullptr) return;
  (void)reading.release();  // The stream owns it now.
  std::vector<std::string> leftovers;
  while (const struct dirent* entry = ::readdir(stream)) {
    if (!is_local_key_temp_name(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == key.st_dev &&
        st.st_ino == key.st_ino) {
      leftovers.emplace_back(entry->d_name);
    }
  }
  ::closedir(stream);
  if (leftovers.size() != key.st_nlink - 1) return;
  for (const std::string& name : leftovers) {
    LOG_INFO(kLog, "Removing a temporary name left as a second link of the local key file [name={}]", name);
    ::unlinkat(dir, name.c_str(), 0);
  }
}

}  // namespace

base::Result<std::string> local_key_file_path(const std::string& session_dir) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(session_dir, ec);
  if (ec) return std::unexpected(base::os_error(ec.value()).context("error getting absolute path"));
  return (absolute / kLocalKeyFileName).string();
}

base::Result<void> refuse_key_file_others_may_read(const std::string& session_dir) {
  base::UniqueFd dir = base::held_owned_dir(session_dir);
  if (!dir) return base::Result<void>{};
  struct stat st {};
  if (::fstatat(dir.get(), kLocalKeyFileName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return base::Result<void>{};
  }
  const int fd = ::openat(dir.get(), kLocalKeyFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return base::Result<void>{};
  const base::UniqueFd key(fd);
  if (::fstat(key.get(), &st) != 0 || !S_ISREG(st.st_mode)) return base::Result<void>{};
  auto readable = base::readable_by_others(key.get(), st);
  if (!readable) return std::unexpected(std::move(readable.error()).context("Error reading local key file"));
  if (!*readable) return base::Result<void>{};
  auto path = local_key_file_path(session_dir);
  if (!path) return std::unexpected(std::move(path.error()));
  return base::fail(fmt::format(fmt::runtime(kLocalKeyReadableText), base::display_path(*path)));
}

boost::asio::awaitable<base::Result<std::optional<LocalKey>>> FsKeyProvider::read_key() {
  auto path = local_key_file_path(session_dir_);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto dir = open_held_dir(session_dir_, "Error reading local key file");
  if (!dir) {
    // No session directory holds no key file.
    if (is_missing(dir.error())) co_return std::optional<LocalKey>();
    co_return std::unexpected(std::move(dir.error()));
  }

  struct stat st;
  if (::fstatat((*dir)->get(), kLocalKeyFileName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only a missing file is no key: any other failure could hide a key
    // that encrypts existing data.
    if (errno == ENOENT) co_return std::optional<LocalKey>();
    co_return std::unexpected(base::last_os_error().context("Error reading local key file"));
  }
  if (S_ISLNK(st.st_mode)) {
    co_return base::fail(key_refusal((*dir)->get(), base::link_refusal("Local key file", *path).message()));
  }
  if (S_ISDIR(st.st_mode)) {
    // No way out is named: the forced logout removes no directory that holds entries.
    co_return base::fail(
        fmt::format("Local key file is not a regular file, refusing to use it: {}", base::display_path(*path)));
  }
  auto task = base::run_blocking([d = *dir, p = *path]() -> base::Result<std::optional<LocalKey>> {
    drop_leftover_temp_links(d->get());
    auto key = read_key_file(d->get(), p);
    // Removed since it was looked at.
    if (!key && is_missing(key.error())) return std::optional<LocalKey>();
    if (!key) return std::unexpected(std::move(key.error()));
    return std::optional<LocalKey>(std::move(*key));
  });
  co_return co_await std::move(task);
}

boost::asio::awaitable<base::Result<LocalKey>> FsKeyProvider::get_key() {
  auto reading = read_key();
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (*read) co_return std::move(**read);

  auto path = local_key_file_path(session_dir_);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto dir = open_held_dir(session_dir_, "Error reading local key file");
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  LOG_INFO(kLog, "Couldn't find local key file, generating one");
  auto task = base::run_blocking([d = *dir, p = *path]() -> base::Result<LocalKey> {
    base::SecretBytes key = random_key();
    auto created = create_key_file(d->get(), key);
    if (!created) return std::unexpected(std::move(created.error()).context("Error writing key"));
    if (*created == Created::AlreadyThere) return read_key_file(d->get(), p);
    return key;
  });
  co_return co_await std::move(task);
}

boost::asio::awaitable<base::Result<void>> FsKeyProvider::remove_key() {
  auto path = local_key_file_path(session_dir_);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto dir = open_held_dir(session_dir_, "Error removing local key file");
  if (!dir) {
    // No session directory holds no key file.
    const auto* os = dir.error().find<base::OsError>();
    if (os != nullptr && os->code == ENOENT) co_return base::Result<void>{};
    co_return std::unexpected(std::move(dir.error()));
  }
  struct stat st;
  if (::fstatat((*dir)->get(), kLocalKeyFileName, &st, AT_SYMLINK_NOFOLLOW) != 0) co_return base::Result<void>{};
  if (S_ISLNK(st.st_mode)) {
    co_return base::fail(
        fmt::format("Local key file is a symlink, refusing to remove it: {}", base::display_path(*path)));
  }
  if (S_ISDIR(st.st_mode)) co_return base::Result<void>{};
  auto task = base::run_blocking([d = *dir]() -> base::Result<void> {
    if (::unlinkat(d->get(), kLocalKeyFileName, 0) != 0) return std::unexpected(base::last_os_error());
    return {};
  });
  auto removed = co_await std::move(task);
  if (!removed) co_return std::unexpected(std::move(removed.error()).context("Error removing local key file"));
  co_return removed;
}

boost::asio::awaitable<base::Result<LocalKey>> EnvKeyProvider::get_key() { co_return key_.unmask(); }

boost::asio::awaitable<base::Result<void>> EnvKeyProvider::remove_key() { co_return base::Result<void>{}; }

base::Result<std::shared_ptr<EnvKeyProvider>> new_env_key_provider() {
  const std::string message = fmt::format(
      "{} environment variable must be set and non-empty when using env key provider", kEncryptionKeyVariable);
  std::optional<std::string> value = base::env_text(kEncryptionKeyVariable);
  if (!value) return std::unexpected(base::Error("environment variable not found").context(message));
  base::SecretString text = base::SecretString::take(std::move(*value));
  if (text.empty()) return base::fail(message);
  base::SecretBytes digest(SHA256_DIGEST_LENGTH);
  SHA256(text.bytes().data(), text.size(), digest.data());
  return std::make_shared<EnvKeyProvider>(base::MaskedKey(digest.span()));
}

base::Result<std::shared_ptr<LocalKeyProvider>> select_local_key_provider(std::string session_dir,
                                                                          ForceLogoutFn force_logout) {
  std::optional<std::string> value = base::env_text(kKeyProviderVariable);
  if (!value || value->empty() || *value == "keyring") {
    LOG_INFO(kLog, "Using keyring-based local key provider");
    auto provider = new_keyring_key_provider(std::move(session_dir), std::move(force_logout));
    if (!provider) return std::unexpected(std::move(provider.error()));
    return std::shared_ptr<LocalKeyProvider>(std::move(*provider));
  }
  if (*value == "fs") {
    LOG_INFO(kLog, "Using filesystem-based local key provider");
    return std::shared_ptr<LocalKeyProvider>(std::make_shared<FsKeyProvider>(std::move(session_dir)));
  }
  if (*value == "env") {
    LOG_INFO(kLog, "Using environment variable-based local key provider");
    auto provider = new_env_key_provider();
    if (!provider) return std::unexpected(std::move(provider.error()));
    return std::shared_ptr<LocalKeyProvider>(std::move(*provider));
  }
  return base::fail(
      fmt::format("Invalid OSTREL_KIVO_KEY_PROVIDER value: '{}'. Valid values are 'fs', 'keyring', or 'env'", *value));
}

}  // namespace kivo::cli
