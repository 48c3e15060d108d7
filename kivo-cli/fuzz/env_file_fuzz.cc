// Feeds arbitrary text to the env file reader and the scan for references
// in its values. Every entry has a valid name and a one-line value; the
// entries, written back as NAME="VALUE" lines, read to the same entries
// with no warning.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commands/secrets/env_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t warnings = 0;
  const auto entries = kivo::cli::parse_env_file_text(text, "fuzz.env", [&](std::string_view line) {
    if (!line.starts_with("Warning: ") || !line.ends_with('\n')) std::abort();
    ++warnings;
  });
  std::string back;
  for (const auto& e : entries) {
    if (e.name.empty() || e.value.find('\n') != std::string::npos) std::abort();
    back += e.name + "=\"" + e.value + "\"\n";
  }
  bool warned = false;
  const auto again = kivo::cli::parse_env_file_text(back, "fuzz.env", [&](std::string_view) { warned = true; });
  if (warned || again.size() != entries.size()) std::abort();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (again[i].name != entries[i].name || again[i].value != entries[i].value) std::abort();
  }
  auto references = kivo::cli::report_invalid_env_references(entries);
  if (references) {
    for (const auto& [name, value] : *references) {
      if (!kivo::cli::holds_reference(value)) std::abort();
    }
  }
  return 0;
}
