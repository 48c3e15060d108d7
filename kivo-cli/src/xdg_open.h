// Starting the desktop's opener for an address or file.
#pragma once

#include "base/result.h"

namespace kivo::cli {

// Runs `xdg-open ARGUMENT` (found on PATH, no shell, standard streams on
// /dev/null, the environment without the program's secret variables) and
// waits for it: success when it exits with status 0. The argument is passed
// as it is, without a copy, so a caller may hand in the buffer of a secret.
base::Result<void> run_xdg_open(const char* argument);

}  // namespace kivo::cli
