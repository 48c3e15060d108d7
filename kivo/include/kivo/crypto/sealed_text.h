// Opening a sealed blob that arrives as base64 text (item and folder
// contents): the base64 read, then the blob opened under its key.
#pragma once

#include <span>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "kivo/crypto/symmetric.h"

namespace kivo {

// The opened bytes. Errors: `decode_error` over the base64 error;
// `decrypt_error` alone, the cipher's text logged at error level under
// `log_target` as "<decrypt_error>: <text>".
base::Result<base::SecretBytes> open_sealed_text(std::string_view text, std::span<const std::uint8_t> key,
                                                 const EncryptionTag& tag, std::string_view decode_error,
                                                 std::string_view decrypt_error, std::string_view log_target);

}  // namespace kivo
