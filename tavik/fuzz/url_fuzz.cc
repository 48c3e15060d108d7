// Feeds arbitrary text to the URL reader and the encoders beside it. A URL
// that reads writes back as text that reads to the same parts; an encoded
// path segment or form value holds only characters that pass through
// unchanged and decodes to the original bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "tavik/url.h"

namespace {

void check_encoded(std::string_view text, const std::string& encoded, std::string_view plain) {
  for (char c : encoded) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7e || (c != '%' && plain.find(c) == std::string_view::npos &&
                                 !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))) {
      std::abort();
    }
  }
  auto decoded = base::percent_decode(encoded);
  if (!decoded || *decoded != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = tavik::parse_url(text)) {
    if (url->path.empty() || url->path.front() != '/') std::abort();
    if (url->port && url->port == tavik::default_port(url->scheme)) std::abort();
    auto again = tavik::parse_url(url->text());
    if (!again || !(*again == *url)) std::abort();
  }

  // Everything but the path-segment set stays as it is.
  check_encoded(text, tavik::encode_path_segment(text), "!$&'()*+,-.:;=@[]^_|~");
  // A space becomes "+", which is otherwise always encoded.
  std::string form = tavik::form_encode(text);
  std::string spaced;
  for (char c : form) spaced += c == '+' ? std::string("%20") : std::string(1, c);
  check_encoded(text, spaced, "*-._");
  return 0;
}
