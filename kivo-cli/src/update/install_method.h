// How the running program was installed, which `info` shows and which
// decides whether `update` may replace it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kivo::cli {

enum class InstallMethod { Standard, Homebrew, Chocolatey };
// "Standard", "Homebrew", "Chocolatey".
std::string_view install_method_name(InstallMethod method);

// The path of the running program's executable, links resolved; fails with
// "Failed to get current executable path".
base::Result<std::string> current_executable_path();

// How the running program was installed, from the path of its executable:
// under a Homebrew `Cellar/` directory (Homebrew links its commands into
// place, and the resolved path of the executable lies in its Cellar) or in a
// Chocolatey folder ("/chocolatey/", any case); otherwise `Standard`. Fails
// with "Failed to get current executable path" when the path is unknown.
base::Result<InstallMethod> detect_package_manager_install();
InstallMethod install_method_from_path(std::string_view executable_path);

}  // namespace kivo::cli
