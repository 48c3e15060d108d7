#include "features/session_dir.h"

#include <filesystem>
#include <utility>

#include "base/os_error.h"
#include "base/process.h"
#include "base/session_dir.h"

namespace kivo::cli {

namespace fs = std::filesystem;

std::optional<std::string> platform_data_dir() {
  if (auto xdg = base::env_text("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
  if (auto home = base::env_text("HOME"); home && !home->empty()) return (fs::path(*home) / ".local/share").string();
  return std::nullopt;
}

base::Result<SessionDirPath> session_dir_path() {
  fs::path base_dir;
  if (auto set = base::env_text(kSessionDirVariable)) {
    base_dir = *set;
  } else {
    auto data = platform_data_dir();
    if (!data) return base::fail("Failed to determine data directory for this platform");
    base_dir = fs::path(*data) / "ostrel-kivo-cli";
  }
  fs::path session_dir = base_dir / ".session";
  std::error_code ec;
  fs::path absolute = fs::absolute(session_dir, ec);
  if (ec) return std::unexpected(base::os_error(ec.value()).context("Error getting absolute path"));
  return SessionDirPath{absolute.string(), session_dir.string()};
}

base::Result<std::string> resolve_session_dir() {
  auto path = session_dir_path();
  if (!path) return std::unexpected(std::move(path.error()));
  // Made, checked and held once, through descriptors from the root down:
  // what the program opens in it later is opened through that one
  // descriptor, whatever the path names by then.
  auto held = base::hold_session_dir(path->absolute, path->shown);
  if (!held) return std::unexpected(std::move(held.error()));
  return std::move(path->absolute);
}

}  // namespace kivo::cli
