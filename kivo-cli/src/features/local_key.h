// What the local key providers share: the key's size, the name a key goes by
// in log lines, and what a provider runs when it finds data but no key.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/result.h"

namespace kivo::cli {

inline constexpr std::size_t kLocalKeySize = 32;

// Eleven characters that name a key in log lines without revealing it: the
// first and last four hex digits of its SHA-256, joined by "...".
std::string key_fingerprint(std::span<const std::uint8_t> key);

// What a provider runs when no key is stored but local data exists: the
// program's forced logout, or a test's stand-in.
using ForceLogoutFn = std::function<boost::asio::awaitable<base::Result<void>>()>;

}  // namespace kivo::cli
