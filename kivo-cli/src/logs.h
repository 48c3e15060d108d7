// The process-wide logger of the program.
#pragma once

#include "base/log.h"

namespace kivo::cli {

// The output format: colour unless NO_COLOR holds a non-empty text; time
// stamp and level shown, target hidden, file and line as `init_logging` sets.
base::log::Format new_log_format_layer();

// Builds the filter from KIVO_LOG_LEVEL and TAVIK_LOG_LEVEL and installs the
// logger. An invalid level value prints "invalid TAVIK_LOG_LEVEL" or
// "invalid KIVO_LOG_LEVEL" with the reason and ends the program with 101.
void init_logging();

// The filter for the two variables' values, as `init_logging` builds it; an
// error names the invalid variable.
base::Result<base::log::Filter> build_log_filter(const std::optional<std::string>& tavik_value,
                                                 const std::optional<std::string>& kivo_value);

}  // namespace kivo::cli
