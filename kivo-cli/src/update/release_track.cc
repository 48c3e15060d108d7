#include "update/release_track.h"

#include <filesystem>
#include <optional>

#include "base/blocking.h"
#include "base/file.h"
#include "base/process.h"
#include "base/text.h"
#include "features/session_dir.h"

namespace kivo::cli {

namespace {

// The variable's track, nothing when it is unset or blank.
std::optional<std::string> release_channel_from_env() {
  auto channel = base::env_text("OSTREL_KIVO_RELEASE_CHANNEL");
  if (!channel) return std::nullopt;
  std::string_view track = base::trim_ascii_white_space(*channel);
  if (track.empty()) return std::nullopt;
  return std::string(track);
}

}  // namespace

boost::asio::awaitable<base::Result<std::string>> read_release_track_in(std::string session_dir) {
  if (auto channel = release_channel_from_env()) co_return std::move(*channel);
  std::string path = (std::filesystem::path(session_dir) / "update_track").string();
  auto task = base::run_blocking([path] {
    return base::read_file_if_present(path, {"Failed to open update track file", "Failed to read update track file"});
  });
  auto stored = co_await std::move(task);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  std::string_view track = *stored ? base::trim_ascii_white_space(base::as_text(**stored)) : std::string_view{};
  co_return std::string(track.empty() ? std::string_view("stable") : track);
}

boost::asio::awaitable<base::Result<std::string>> read_release_track() {
  if (auto channel = release_channel_from_env()) co_return std::move(*channel);
  auto dir = resolve_session_dir();
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  co_return co_await read_release_track_in(std::move(*dir));
}

}  // namespace kivo::cli
