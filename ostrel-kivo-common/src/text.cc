#include "ostrel/kivo_common/text.h"

#include <unicode/ucasemap.h>

#include <memory>

#include "ostrel/kivo_common/utf8.h"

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

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    if (!is_white_space(next_code_point(text, pos))) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string remove_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (!is_white_space(next_code_point(text, pos))) out.append(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace ostrel::kivo_common
