#include "update/check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <variant>
#include <vector>

#include "base/blocking.h"
#include "base/calendar.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/os_error.h"
#include "base/output.h"
#include "base/own_file.h"
#include "base/process.h"
#include "base/session_dir.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "kivo_cli_config.h"
#include "tavik/https_get.h"
#include "update/release_track.h"
#include "update/version.h"

namespace kivo::cli {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kMinRecordedSecs = -377'705'023'201;
constexpr std::int64_t kMaxRecordedSecs = 253'402'207'200;
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;
constexpr std::uint64_t kMaxSignatureBytes = 64 << 10;

std::string join_path(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::string(name)).string();
}

std::optional<std::int64_t> parse_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!base::all_ascii_digits(s)) return std::nullopt;
  // Parsed as the magnitude with the sign applied, so that the smallest
  // 64-bit value is accepted too.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// "YYYY-MM-DDTHH:MM[:SS[.fraction]]" with "Z" or "+HH:MM"/"-HH:MM", then a
// bracketed time-zone annotation such as "[Europe/Paris]" or "[+02:00]"
// (more annotations may follow). The offset gives the moment; the zone name
// is not looked up.
std::optional<std::int64_t> parse_zoned(std::string_view s) {
  auto year = base::fixed_digits(s, 0, 4);
  if (!year || s.size() < 16 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) {
    return std::nullopt;
  }
  auto month = base::fixed_digits(s, 5, 2), day = base::fixed_digits(s, 8, 2);
  auto hour = base::fixed_digits(s, 11, 2), minute = base::fixed_digits(s, 14, 2);
  if (!month || !day || !hour || !minute || s[13] != ':') return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
  if (*day > base::days_in_month(*year, *month) || *hour > 23 || *minute > 59) return std::nullopt;
  std::size_t pos = 16;
  int second = 0;
  if (pos < s.size() && s[pos] == ':') {
    auto sec = base::fixed_digits(s, pos + 1, 2);
    if (!sec || *sec > 59) return std::nullopt;
    second = *sec;
    pos += 3;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      std::size_t digits = 0;
      ++pos;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && digits < 9) ++pos, ++digits;
      if (digits == 0) return std::nullopt;
    }
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    auto oh = base::fixed_digits(s, pos + 1, 2), om = base::fixed_digits(s, pos + 4, 2);
    if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // At least one annotation, each "[...]" with something inside.
  if (pos >= s.size() || s[pos] != '[') return std::nullopt;
  while (pos < s.size()) {
    if (s[pos] != '[') return std::nullopt;
    auto close = s.find(']', pos);
    if (close == std::string_view::npos || close == pos + 1) return std::nullopt;
    pos = close + 1;
  }
  std::int64_t days = base::days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  return days * 86400 + *hour * 3600 + *minute * 60 + second - offset;
}

}  // namespace

std::optional<std::int64_t> parse_last_update_check(std::string_view text) {
  text = base::trim_ascii_white_space(text);
  if (auto secs = parse_decimal(text)) {
    if (*secs >= kMinRecordedSecs && *secs <= kMaxRecordedSecs) return secs;
    return std::nullopt;
  }
  return parse_zoned(text);
}

namespace {

// Whether `error` is the OS error `code`, at its top.
bool is_os_error(const base::Error& error, int code) {
  const auto* os = error.payload<base::OsError>();
  return os != nullptr && os->code == code;
}

}  // namespace

namespace {

constexpr base::FileReadContext kLastCheckContext{"Failed to open last check file", "Failed to read last check file"};

// The record inside the session directory held by `dir` as it was checked,
// and only a regular file of the user's: a link there, or a FIFO, is not
// read.
base::Result<std::optional<std::int64_t>> read_last_check_at(int dir, const std::string& base_dir) {
  const std::string path = join_path(base_dir, kLastUpdateCheckFile);
  auto content = base::read_own_file_if_present_at(dir, kLastUpdateCheckFile, kLastCheckContext, path);
  if (!content) return std::unexpected(base::naming_link(std::move(content.error()), "Last check file", path));
  if (!*content) return std::optional<std::int64_t>{};
  std::string_view text = base::as_text(**content);
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(
        base::Error("stream did not contain valid UTF-8").context(std::string(kLastCheckContext.read)));
  }
  return parse_last_update_check(text);
}

constexpr const char* kCreateLastCheck = "Failed to create last check file";

base::Result<void> write_last_check_at(int dir, const std::string& base_dir, std::int64_t now) {
  const std::string path = join_path(base_dir, kLastUpdateCheckFile);
  // Made or emptied inside the session directory as it was checked, never
  // through a link, and only once it is known to be a regular file of the
  // user's with no other name: nothing else is truncated, nothing waits on a
  // FIFO, and a file of the user's linked in from elsewhere is not written.
  auto opened = base::open_own_file_at(dir, kLastUpdateCheckFile, O_WRONLY | O_CREAT | O_TRUNC, 0600, path,
                                       base::OtherLinks::Refused);
  if (!opened) {
    // A link, or a file with other names, is refused in its own words; every
    // other failure under the write's context.
    if (base::refused_as_link(opened.error())) return base::fail(base::link_refusal("Last check file", path));
    if (const auto* refused = opened.error().payload<base::OwnFileRefusal>();
        refused != nullptr && refused->kind == base::OwnFileRefusal::Kind::OtherLinks) {
      return std::unexpected(std::move(opened.error()));
    }
    return std::unexpected(std::move(opened.error()).context(kCreateLastCheck));
  }
  const base::UniqueFd& file = *opened;
  // A file left by an older run keeps its mode through the truncation.
  if (::fchmod(file.get(), 0600) != 0) return std::unexpected(base::last_os_error().context(kCreateLastCheck));
  if (auto wrote = base::write_all(file.get(), std::to_string(now)); !wrote) {
    return std::unexpected(std::move(wrote.error()).context("Failed to write last check file"));
  }
  if (::fsync(file.get()) != 0) return std::unexpected(base::last_os_error().context("Failed to sync last check file"));
  return {};
}

}  // namespace

asio::awaitable<base::Result<std::optional<std::int64_t>>> read_last_update_check(std::string base_dir) {
  auto task = base::run_blocking([base_dir]() -> base::Result<std::optional<std::int64_t>> {
    auto dir = base::open_owned_dir(base_dir, kLastCheckContext.open);
    if (!dir && dir.error().cause() != nullptr && is_os_error(*dir.error().cause(), ENOENT)) {
      return std::optional<std::int64_t>{};
    }
    if (!dir) return std::unexpected(std::move(dir.error()));
    return read_last_check_at(dir->get(), base_dir);
  });
  co_return co_await std::move(task);
}

asio::awaitable<base::Result<void>> write_last_update_check(std::string base_dir, std::int64_t now) {
  auto task = base::run_blocking([base_dir, now]() -> base::Result<void> {
    auto dir = base::open_owned_dir(base_dir, kCreateLastCheck);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return write_last_check_at(dir->get(), base_dir, now);
  });
  co_return co_await std::move(task);
}

std::string update_manifest_url_for(std::string_view track) {
  std::string file = track == "stable" ? std::string("versions.json") : fmt::format("versions.{}.json", track);
  return fmt::format("{}/download/kivo-cli/{}", KIVO_CLI_DOWNLOAD_SITE, file);
}

asio::awaitable<base::Result<std::string>> update_manifest_url(std::string base_dir) {
  auto track = co_await read_release_track_in(std::move(base_dir));
  if (!track) co_return std::unexpected(std::move(track.error()));
  co_return update_manifest_url_for(*track);
}

namespace {

asio::awaitable<base::Result<base::Bytes>> download_small(std::string url, std::uint64_t max_bytes,
                                                          std::chrono::steady_clock::duration time_limit,
                                                          std::string_view context) {
  tavik::HttpGetOptions options;
  options.max_body_bytes = max_bytes;
  options.time_limit = time_limit;
  auto answer = co_await tavik::https_get(std::move(url), std::move(options));
  if (!answer) co_return std::unexpected(std::move(answer.error()).context(std::string(context)));
  if (answer->status >= 400) {
    co_return base::fail(base::Error(fmt::format("HTTP status {}", answer->status)).context(std::string(context)));
  }
  co_return std::move(answer->body);
}

}  // namespace

asio::awaitable<base::Result<Manifest>> fetch_update_manifest(std::string url) {
  co_return co_await fetch_update_manifest(std::move(url), config::kReleaseKey, kManifestTimeLimit);
}

asio::awaitable<base::Result<Manifest>> fetch_update_manifest(std::string url, std::string_view release_key,
                                                              std::chrono::steady_clock::duration time_limit) {
  // Without a key nothing downloaded could be trusted: nothing is downloaded.
  if (auto trusted = ensure_release_key(release_key); !trusted) co_return std::unexpected(std::move(trusted.error()));
  const auto started = std::chrono::steady_clock::now();
  auto manifest = co_await download_small(url, kMaxManifestBytes, time_limit, "Failed to fetch manifest");
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  auto left = time_limit - (std::chrono::steady_clock::now() - started);
  if (left <= std::chrono::steady_clock::duration::zero()) {
    co_return base::fail(base::Error("Download timed out").context("Failed to fetch manifest signature"));
  }
  auto signature = co_await download_small(manifest_signature_url(url), kMaxSignatureBytes, left,
                                           "Failed to fetch manifest signature");
  if (!signature) co_return std::unexpected(std::move(signature.error()));
  co_return read_signed_manifest(*manifest, *signature, release_key);
}

UpdateCheckDeps default_update_check_deps() {
  UpdateCheckDeps deps;
  deps.stderr_is_terminal = [] { return ::isatty(STDERR_FILENO) == 1; };
  deps.now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  deps.fetch = [](std::string url) { return fetch_update_manifest(std::move(url)); };
  return deps;
}

asio::awaitable<void> check_for_update(std::string base_dir) {
  co_await check_for_update(std::move(base_dir), default_update_check_deps());
}

asio::awaitable<void> check_for_update(std::string base_dir, UpdateCheckDeps deps) {
  using namespace asio::experimental::awaitable_operators;
  if (base::env_text(kNoUpdateCheckVariable)) co_return;
  if (!deps.stderr_is_terminal()) co_return;
  // The session directory as it was checked, held for the whole check: its
  // files are asked for by this descriptor and their names.
  auto opened = base::open_owned_dir(base_dir, kLastCheckContext.open);
  if (!opened) co_return;
  auto dir = std::make_shared<const base::UniqueFd>(std::move(*opened));
  auto reading = base::run_blocking([dir, base_dir] { return read_last_check_at(dir->get(), base_dir); });
  auto last = co_await std::move(reading);
  if (!last) co_return;
  if (*last && deps.now() - **last < kUpdateCheckPeriodSecs) co_return;

  auto track = co_await read_release_track_at(dir, base_dir);
  base::Result<std::string> url =
      track ? base::Result<std::string>(update_manifest_url_for(*track)) : std::unexpected(std::move(track.error()));
  if (url) {
    // The download races a timer: a silent or slow server never holds the
    // command up for longer than the limit.
    asio::steady_timer timer(co_await asio::this_coro::executor, deps.time_limit);
    auto fetching = deps.fetch(std::move(*url));
    auto raced = co_await (std::move(fetching) || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 0) {
      auto& manifest = std::get<0>(raced);
      if (manifest && manifest->format_version == 1) {
        auto newer = is_newer_version(manifest->version, kCurrentVersion);
        if (newer && *newer) {
          base::write_stderr(fmt::format("\nNew update available: v{} -> v{} (run \"kivo-cli update\")\n\n",
                                         kCurrentVersion, manifest->version));
        }
      }
    }
  }
  auto writing =
      base::run_blocking([dir, base_dir, now = deps.now()] { return write_last_check_at(dir->get(), base_dir, now); });
  auto written = co_await std::move(writing);
  // The record is best effort: a check that cannot write it runs again at
  // the next command.
  (void)written;
}

}  // namespace kivo::cli
