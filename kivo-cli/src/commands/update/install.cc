#include "commands/update/install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <memory>

#include "base/blocking.h"
#include "base/encoding.h"
#include "base/os_error.h"
#include "base/output.h"
#include "base/process.h"
#include "base/temp_name.h"
#include "base/text.h"
#include "base/try_void.h"
#include "update/check.h"
#include "update/install_method.h"
#include "update/release_track.h"

namespace kivo::cli {

namespace asio = boost::asio;

namespace {

// No release is anywhere near this; it only bounds what a download may take.
constexpr std::uint64_t kMaxProgramBytes = 1ull << 30;
std::atomic<unsigned> g_temp_counter{0};

std::string sha256_hex(std::span<const std::uint8_t> data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return base::hex_encode(std::span<const std::uint8_t>(digest, size));
}

base::Result<void> write_fd(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::last_os_error());
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::string_view upgrade_command(InstallMethod method) {
  return method == InstallMethod::Homebrew ? "brew upgrade kivo-cli" : "choco upgrade kivo-cli";
}

bool accepted(std::string_view answer) {
  std::string a = base::to_ascii_lower(base::trim_ascii_white_space(answer));
  return a == "y" || a == "yes";
}

}  // namespace

base::Result<void> check_download(const ManifestDownload& download, std::span<const std::uint8_t> program) {
  if (program.size() < download.size) {
    return base::fail(fmt::format("Download truncated: got {} of {} bytes", program.size(), download.size));
  }
  if (program.size() > download.size) {
    return base::fail(
        fmt::format("Download is larger than announced: {} bytes, expected {}", program.size(), download.size));
  }
  std::string got = sha256_hex(program);
  if (got != download.sha256) return base::fail(fmt::format("Checksum mismatch: expected {}, got {}", download.sha256, got));
  return {};
}

base::Result<void> replace_executable(const std::string& executable, std::span<const std::uint8_t> program) {
  struct stat st {};
  if (::stat(executable.c_str(), &st) != 0) {
    return std::unexpected(base::last_os_error().context("Failed to read the installed program"));
  }
  std::filesystem::path target(executable);
  std::filesystem::path dir = target.parent_path();
  // Always a new file: a name already taken is passed over for the next.
  auto made = base::create_temp_file_at(AT_FDCWD, [&] {
    return (dir / fmt::format(".{}.update.{}.{}", target.filename().string(), ::getpid(), g_temp_counter.fetch_add(1)))
        .string();
  });
  if (!made) return std::unexpected(std::move(made.error()).context("Failed to write the new program"));
  const std::string temp = std::move(made->name);
  int fd = made->fd.release();
  auto fail_with = [&](base::Error e, std::string_view context) -> base::Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e).context(std::string(context)));
  };
  if (auto wrote = write_fd(fd, program); !wrote) return fail_with(std::move(wrote.error()), "Failed to write the new program");
  // The permission bits of the program it replaces, whatever the umask.
  if (::fchmod(fd, st.st_mode & 07777) != 0) return fail_with(base::last_os_error(), "Failed to write the new program");
  if (::fsync(fd) != 0) return fail_with(base::last_os_error(), "Failed to write the new program");
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail_with(base::last_os_error(), "Failed to write the new program");
  if (::rename(temp.c_str(), executable.c_str()) != 0) {
    return fail_with(base::last_os_error(), "Failed to replace the installed program");
  }
  // The rename itself reaches the disk with the directory.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::string progress_line(std::uint64_t received, std::uint64_t total) {
  constexpr int kWidth = 30;
  std::uint64_t shown = total == 0 ? 0 : std::min<std::uint64_t>(received, total);
  int percent = total == 0 ? 100 : static_cast<int>(shown * 100 / total);
  int filled = percent * kWidth / 100;
  return fmt::format("[{}{}] {:>3}%  {:.1f} / {:.1f} MiB", std::string(filled, '#'), std::string(kWidth - filled, ' '),
                     percent, static_cast<double>(shown) / 1048576.0, static_cast<double>(total) / 1048576.0);
}

UpdateDeps default_update_deps() {
  UpdateDeps deps;
  deps.fetch_manifest = [](std::string url) { return fetch_update_manifest(std::move(url)); };
  deps.download = [](std::string url, tavik::HttpGetOptions options) {
    return tavik::https_get(std::move(url), std::move(options));
  };
  deps.executable_path = [] { return current_executable_path(); };
  deps.stdin_is_terminal = [] { return ::isatty(STDIN_FILENO) == 1; };
  deps.stderr_is_terminal = [] { return ::isatty(STDERR_FILENO) == 1; };
  deps.read_answer = []() -> std::optional<std::string> {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
  };
  deps.out = [](std::string_view text) { return base::write_stdout(text); };
  deps.err = [](std::string_view text) { base::write_stderr(text); };
  return deps;
}

asio::awaitable<base::Result<void>> run_update(std::string session_dir, UpdateCommand command) {
  co_return co_await run_update(std::move(session_dir), std::move(command), default_update_deps());
}

asio::awaitable<base::Result<void>> run_update(std::string session_dir, UpdateCommand command, UpdateDeps deps) {
  base::Result<std::string> track = std::string();
  if (command.set_track) {
    auto written = co_await write_release_track(session_dir, *command.set_track);
    if (!written) co_return std::unexpected(std::move(written.error()));
    KIVO_CO_TRY_VOID(deps.out(fmt::format("Release track set to {}\n", *command.set_track)));
    // The track just set is the one checked, whatever the environment names.
    track = *command.set_track;
  } else {
    track = co_await read_release_track_in(session_dir);
    if (!track) co_return std::unexpected(std::move(track.error()));
  }

  auto executable = deps.executable_path();
  if (!executable) co_return std::unexpected(std::move(executable.error()));
  InstallMethod method = install_method_from_path(*executable);
  if (method != InstallMethod::Standard) {
    co_return base::fail(fmt::format("kivo-cli was installed with {}: update it with `{}`", install_method_name(method),
                                     upgrade_command(method)));
  }

  auto manifest = co_await deps.fetch_manifest(update_manifest_url_for(*track));
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  auto newer = is_newer_version(manifest->version, kCurrentVersion);
  if (!newer) co_return std::unexpected(std::move(newer.error()));
  if (!*newer) {
    co_return deps.out(fmt::format("kivo-cli v{} is up to date (release track {})\n", kCurrentVersion, *track));
  }
  const ManifestDownload* found = nullptr;
  if (const ManifestRelease* release = manifest->newest()) {
    auto entry = release->downloads.find(std::string(kDownloadPlatform));
    if (entry != release->downloads.end()) found = &entry->second;
  }
  if (!found) {
    co_return base::fail(fmt::format("Release v{} has no download for {}", manifest->version, kDownloadPlatform));
  }
  const ManifestDownload download = *found;
  KIVO_CO_TRY_VOID(deps.out(fmt::format("New update available: v{} -> v{}\n", kCurrentVersion, manifest->version)));

  if (!command.yes) {
    if (!deps.stdin_is_terminal()) {
      co_return base::fail(
          "Refusing to update without confirmation: run `kivo-cli update --yes` when there is no terminal");
    }
    deps.err(fmt::format("Install v{} now? [y/N] ", manifest->version));
    auto answer = deps.read_answer();
    if (!answer || !accepted(*answer)) {
      co_return deps.out("Update cancelled\n");
    }
  }

  tavik::HttpGetOptions options;
  options.max_body_bytes = std::min(download.size, kMaxProgramBytes);
  const bool show_progress = deps.stderr_is_terminal();
  if (show_progress) {
    options.progress = [err = deps.err, size = download.size](std::uint64_t received, std::optional<std::uint64_t>) {
      err(std::string("\r").append(progress_line(received, size)));
    };
  }
  auto fetching = deps.download(download.url, std::move(options));
  auto fetched = co_await std::move(fetching);
  if (show_progress) deps.err("\n");
  if (!fetched) co_return std::unexpected(std::move(fetched.error()).context("Failed to download the update"));
  if (fetched->status >= 400) {
    co_return base::fail(
        base::Error(fmt::format("HTTP status {}", fetched->status)).context("Failed to download the update"));
  }
  if (auto checked = check_download(download, fetched->body); !checked) {
    co_return std::unexpected(std::move(checked.error()).context("Update failed, the installed program is unchanged"));
  }
  auto task = base::run_blocking([path = *executable, program = std::move(fetched->body)] {
    return replace_executable(path, program);
  });
  auto replaced = co_await std::move(task);
  if (!replaced) {
    co_return std::unexpected(std::move(replaced.error()).context("Update failed, the installed program is unchanged"));
  }
  co_return deps.out(fmt::format("Updated kivo-cli to v{}\n", manifest->version));
}

}  // namespace kivo::cli
