// Feeds arbitrary text to the base64 decoders of both alphabets, with and
// without padding. The decoders take only the canonical spelling, so what
// decodes encodes back to the very text; the secret decoder agrees with the
// plain one; and arbitrary bytes encode to text that decodes to them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/encoding.h"

namespace {

using base::Base64Alphabet;
using base::Base64Padding;

void check(std::string_view text, std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
           Base64Padding padding) {
  auto decoded = base::base64_decode(text, alphabet, padding);
  auto secret = base::base64_decode_secret(text, alphabet, padding);
  if (decoded.has_value() != secret.has_value()) std::abort();
  if (decoded) {
    if (!std::ranges::equal(*decoded, secret->span())) std::abort();
    if (base::base64_encode(*decoded, alphabet, padding) != text) std::abort();
    if (base::base64_encode_secret(*decoded, alphabet, padding).view() != text) std::abort();
  } else if (decoded.error().message().empty() || decoded.error().message() != secret.error().message()) {
    std::abort();
  }

  auto back = base::base64_decode(base::base64_encode(bytes, alphabet, padding), alphabet, padding);
  if (!back || !std::equal(back->begin(), back->end(), bytes.begin(), bytes.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::span<const std::uint8_t> bytes(data, size);
  for (Base64Alphabet alphabet : {Base64Alphabet::Standard, Base64Alphabet::Url}) {
    for (Base64Padding padding : {Base64Padding::Required, Base64Padding::None}) check(text, bytes, alphabet, padding);
  }
  return 0;
}
