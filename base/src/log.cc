#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <mutex>

#include "base/escape.h"
#include "base/output.h"
#include "base/text.h"

namespace base::log {
namespace {

struct Installed {
  Filter filter;
  Format format;
};

std::atomic<Installed*> g_logger{nullptr};
std::mutex g_write_mutex;

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?????";
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

}  // namespace

void Filter::add(std::string target, std::optional<Level> level) {
  for (auto& d : directives_) {
    if (d.target == target) {
      d.level = level;
      return;
    }
  }
  directives_.push_back({std::move(target), level});
}

std::optional<Level> Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target.starts_with(d.target) && (best == nullptr || d.target.size() > best->target.size())) best = &d;
  }
  return best ? best->level : default_;
}

bool Filter::enabled(Level level, std::string_view target) const {
  std::optional<Level> governing = level_for(target);
  return governing && static_cast<int>(level) <= static_cast<int>(*governing);
}

std::optional<Level> Filter::max_level() const {
  std::optional<Level> out = default_;
  for (const auto& d : directives_) {
    if (d.level && (!out || static_cast<int>(*d.level) > static_cast<int>(*out))) out = d.level;
  }
  return out;
}

Result<std::optional<Level>> parse_level(std::string_view value) {
  if (value == "off") return std::optional<Level>{};
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"error", Level::Error}, {"warn", Level::Warn}, {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (const auto& [name, level] : kNames) {
    if (equals_ignore_ascii_case(value, name)) return std::optional<Level>{level};
  }
  std::string_view digits = value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail(fmt::format("error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", or a number 1-5"));
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() == 1 && digits[0] >= '1' && digits[0] <= '5') {
    return std::optional<Level>{static_cast<Level>(digits[0] - '0')};
  }
  return fail("error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", or a number 1-5");
}

bool install(Filter filter, Format format) {
  auto* fresh = new Installed{std::move(filter), format};
  Installed* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, fresh)) {
    delete fresh;
    return false;
  }
  return true;
}

bool installed() { return g_logger.load() != nullptr; }

std::string format_line(const Format& format, Level level, std::string_view target, std::string_view file,
                        int line, std::string_view message, std::int64_t unix_micros) {
  std::time_t secs = static_cast<std::time_t>(unix_micros / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out;
  std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, unix_micros % 1000000);
  if (format.color) {
    out += fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m ", stamp, level_color(level), level_text(level));
  } else {
    out += fmt::format("{} {} ", stamp, level_text(level));
  }
  if (format.show_target) {
    out += format.color ? fmt::format("\x1b[2m{}:\x1b[0m ", target) : fmt::format("{}: ", target);
  }
  if (format.show_file_line) {
    out += format.color ? fmt::format("\x1b[2m{}:{}:\x1b[0m ", file, line) : fmt::format("{}:{}: ", file, line);
  }
  // Messages quote names and texts from others: every control character of
  // the message is escaped, so a record is always one line and drives no
  // terminal.
  out += escape_controls(message);
  return out;
}

bool enabled(Level level, std::string_view target) {
  Installed* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->filter.enabled(level, target);
}

void write(Level level, std::string_view target, const char* file, int line, std::string_view message) {
  Installed* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  std::string text = format_line(logger->format, level, target, file, line, message, micros);
  text += '\n';
  std::lock_guard lock(g_write_mutex);
  write_stderr(text);
}

}  // namespace base::log
