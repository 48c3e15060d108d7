// Structured logging with per-target levels.
//
// An event has a level, a target (the module path of the code that emits it,
// such as "kivo_cli::commands::item" or "tavik::transport"), the source file
// and line, and a message. The filter holds directives (target prefix ->
// level, or off); the longest directive whose text begins the event's target
// decides, and events of targets no directive covers use the default level.
//
// Log lines go to standard error, so they never mix with a command's output.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace base::log {

// Ordered from most to least severe.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Directive {
  std::string target;
  std::optional<Level> level;  // nullopt: switched off
};

class Filter {
 public:
  explicit Filter(std::optional<Level> default_level = Level::Error) : default_(default_level) {}
  void add(std::string target, std::optional<Level> level);
  // The level that governs `target`; nullopt when it is switched off.
  std::optional<Level> level_for(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const;
  // The least severe level any directive or the default admits.
  std::optional<Level> max_level() const;

 private:
  std::optional<Level> default_;
  std::vector<Directive> directives_;
};

struct Format {
  bool color = true;
  bool show_target = false;
  bool show_file_line = true;
};

// Parses a level variable's value. nullopt value means "no level" (the exact
// text "off"); an error means the value is invalid.
[[nodiscard]] Result<std::optional<Level>> parse_level(std::string_view value);

// Installs the process-wide filter and format. Returns false if a logger was
// already installed.
bool install(Filter filter, Format format);
bool installed();

// The line for one event, without the trailing newline; exposed for tests.
std::string format_line(const Format& format, Level level, std::string_view target, std::string_view file,
                        int line, std::string_view message, std::int64_t unix_micros);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, const char* file, int line, std::string_view message);

}  // namespace base::log

#define KIVO_LOG(level, target, ...)                                                         \
  do {                                                                                       \
    if (::base::log::enabled((level), (target))) {                                           \
      ::base::log::write((level), (target), __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
    }                                                                                        \
  } while (0)

#define LOG_ERROR(target, ...) KIVO_LOG(::base::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) KIVO_LOG(::base::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) KIVO_LOG(::base::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) KIVO_LOG(::base::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) KIVO_LOG(::base::log::Level::Trace, target, __VA_ARGS__)
