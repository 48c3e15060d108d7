#include "ostrel/kivo_common/text.h"

#include <unicode/ucasemap.h>

#include <memory>

namespace ostrel::kivo_common {
namespace {

struct CaseMapDeleter {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapDeleter>(ucasemap_open("", 0, &status));
  }();
  return map.get();
}

using MapFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// Case mapping can grow a text up to three times; the buffer is sized by a
// first call when the guess is too small. The buffers are ordinary strings,
// whose memory the program's allocator zeroes on release.
std::string map_case(MapFn fn, std::string_view text) {
  if (text.empty()) return {};
  const UCaseMap* map = root_case_map();
  if (map == nullptr) return std::string(text);
  std::string out(text.size() + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n =
      fn(map, out.data(), static_cast<int32_t>(out.size()), text.data(), static_cast<int32_t>(text.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), '\0');
    status = U_ZERO_ERROR;
    n = fn(map, out.data(), static_cast<int32_t>(out.size()), text.data(), static_cast<int32_t>(text.size()), &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string to_lower_full(std::string_view text) { return map_case(ucasemap_utf8ToLower, text); }
std::string to_upper_full(std::string_view text) { return map_case(ucasemap_utf8ToUpper, text); }

}  // namespace ostrel::kivo_common
