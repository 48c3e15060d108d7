/*
 * Reads the link the kernel keeps for the running process and sorts its target into an install
 * method by substrings of the path alone; no package manager is asked.
 */
#include "update/install_method.h"

#include <filesystem>
#include <system_error>

#include "base/text.h"

namespace kivo::cli {

std::string_view install_method_name(InstallMethod method) {
  switch (method) {
    case InstallMethod::Standard:
      return "Standard";
    case InstallMethod::Homebrew:
      return "Homebrew";
    case InstallMethod::Chocolatey:
      return "Chocolatey";
  }
  // Reached only by a value outside the three enumerators, since the switch returns for each of
  // them.
  return "Standard";
}

InstallMethod install_method_from_path(std::string_view executable_path) {
  std::string path(executable_path);
  if (path.find("/Cellar/") != std::string::npos) return InstallMethod::Homebrew;
  // Only this test folds case: "/opt/Chocolatey/x" matches, while "/opt/cellar/x" fails the test
  // above and ends as `Standard`.
  if (base::to_ascii_lower(path).find("/chocolatey/") != std::string::npos) return InstallMethod::Chocolatey;
  return InstallMethod::Standard;
}

base::Result<std::string> current_executable_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail(base::Error(ec.message()).context("Failed to get current executable path"));
  return exe.string();
}

base::Result<InstallMethod> detect_package_manager_install() {
  auto exe = current_executable_path();
  if (!exe) return std::unexpected(std::move(exe.error()));
  return install_method_from_path(*exe);
}

}  // namespace kivo::cli
