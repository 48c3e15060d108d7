// Sealing local files with the local key: one byte buffer in the symmetric
// blob format without associated data. The key is fetched from the client's
// key provider on every call and wiped after use.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <span>

#include "base/encoding.h"
#include "base/result.h"
#include "base/secret.h"
#include "kivo/client_fwd.h"

namespace kivo {

// Errors: "Error getting local key provider", "Error getting local key"
// (each over the cause).
boost::asio::awaitable<base::Result<base::SecretBytes>> load_local_key(ClientFeatures& features);

// Errors: those of `load_local_key`; "Error encrypting data: Error".
boost::asio::awaitable<base::Result<base::Bytes>> encrypt_with_local_key(ClientFeatures& features,
                                                                         std::span<const std::uint8_t> plaintext);

// Errors: those of `load_local_key`; "Error decrypting data: Error".
boost::asio::awaitable<base::Result<base::SecretBytes>> decrypt_with_local_key(ClientFeatures& features,
                                                                               std::span<const std::uint8_t> blob);

}  // namespace kivo
