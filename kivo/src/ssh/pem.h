// PEM armour (RFC 7468) of private keys: one labelled block of base64.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace kivo::ssh {

struct PemBlock {
  std::string label;
  base::SecretBytes body;
};

// Reads one block. White space may surround it; lines end in LF or CRLF.
// With `line_width`, every body line but the last has exactly that many
// characters and the last at most that many; without it, any non-empty
// lines. Header lines ("Proc-Type: ...") are refused: they mark the legacy
// encrypted forms, which are not supported.
base::Result<PemBlock> read_pem(std::string_view text, std::optional<std::size_t> line_width);

// The block with its body in base64 lines of `line_width`, LF line ends and
// a final line end.
base::SecretString write_pem(std::string_view label, std::span<const std::uint8_t> body, std::size_t line_width);

}  // namespace kivo::ssh
