#include "kivo/crypto/sealed_text.h"

#include <string>

#include "base/log.h"
#include "kivo/api/answer.h"

namespace kivo {

base::Result<base::SecretBytes> open_sealed_text(std::string_view text, std::span<const std::uint8_t> key,
                                                 const EncryptionTag& tag, std::string_view decode_error,
                                                 std::string_view decrypt_error, std::string_view log_target) {
  auto blob = decode_base64(text);
  if (!blob) return base::fail(std::move(blob.error()).context(std::string(decode_error)));
  auto opened = decrypt_symmetric(*blob, key, tag);
  if (!opened) {
    LOG_ERROR(log_target, "{}: {}", decrypt_error, opened.error().message());
    return base::fail(std::string(decrypt_error));
  }
  return opened;
}

}  // namespace kivo
