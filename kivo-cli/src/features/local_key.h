// What the local key providers share: the key's size, the name a key goes by
// in log lines, and what a provider runs when it finds data but no key.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kivo::cli {

inline constexpr std::size_t kLocalKeySize = 32;

// The refusal of a key file that anyone but the user may read, with its
// path: no command uses such a key, which is no longer a secret.
inline constexpr std::string_view kLocalKeyReadableText =
    "{} can be read by other users, so it is no longer secret; remove it with `kivo-cli logout --force` and log in "
    "again";

// Eleven characters that name a key in log lines without revealing it: the
// first and last four hex digits of its SHA-256, joined by "...".
std::string key_fingerprint(std::span<const std::uint8_t> key);

// What a provider runs when no key is stored but local data exists: the
// program's forced logout, or a test's stand-in.
using ForceLogoutFn = std::function<boost::asio::awaitable<base::Result<void>>()>;

}  // namespace kivo::cli
