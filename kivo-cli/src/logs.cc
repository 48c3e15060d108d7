#include "logs.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/output.h"
#include "base/process.h"

namespace kivo::cli {
namespace {

base::Result<std::optional<base::log::Level>> level_from(const std::optional<std::string>& value,
                                                         std::string_view variable) {
  if (!value) return std::optional<base::log::Level>{};
  auto level = base::log::parse_level(*value);
  if (!level) return base::fail(std::move(level.error()).context(fmt::format("invalid {}", variable)));
  return *level;
}

}  // namespace

base::log::Format new_log_format_layer() {
  auto no_color = base::env_text("NO_COLOR");
  return base::log::Format{.color = !(no_color && !no_color->empty()), .show_target = true, .show_file_line = false};
}

base::Result<base::log::Filter> build_log_filter(const std::optional<std::string>& tavik_value,
                                                 const std::optional<std::string>& kivo_value) {
  auto tavik = KIVO_TRY(level_from(tavik_value, "TAVIK_LOG_LEVEL"));
  auto kivo = KIVO_TRY(level_from(kivo_value, "KIVO_LOG_LEVEL"));
  base::log::Filter filter(base::log::Level::Error);
  if (kivo) {
    for (const char* target : {"kivo", "kivo_cli", "kivo_fs"}) filter.add(target, kivo);
  }
  filter.add("tavik", tavik);
  return filter;
}

void init_logging() {
  base::log::Format format = new_log_format_layer();
  auto filter = build_log_filter(base::env_text("TAVIK_LOG_LEVEL"), base::env_text("KIVO_LOG_LEVEL"));
  if (!filter) {
    const base::Error& e = filter.error();
    base::write_stderr(fmt::format("{}: {}\n", e.message(), e.cause() ? e.cause()->message() : ""));
    base::request_exit(101);
  }
  format.show_target = false;
  format.show_file_line = true;
  if (!base::log::install(std::move(*filter), format)) {
    base::write_stderr("failed to set global default subscriber\n");
    base::request_exit(101);
  }
}

}  // namespace kivo::cli
