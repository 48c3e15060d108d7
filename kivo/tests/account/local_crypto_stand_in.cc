// Sealing with the local key for the test build while the library has no
// sealing module of its own: the same three operations over the symmetric
// blob without associated data. The build drops this file once the library
// provides them.
#include "kivo/crypto/symmetric.h"
#include "kivo/local_crypto.h"

namespace kivo {

boost::asio::awaitable<base::Result<base::SecretBytes>> load_local_key(ClientFeatures& features) {
  auto provider = co_await features.local_key_provider();
  if (!provider) co_return base::fail(std::move(provider.error()).context("Error getting local key provider"));
  auto key = co_await (*provider)->get_key();
  if (!key) co_return base::fail(std::move(key.error()).context("Error getting local key"));
  co_return std::move(*key);
}

boost::asio::awaitable<base::Result<base::Bytes>> encrypt_with_local_key(ClientFeatures& features,
                                                                         std::span<const std::uint8_t> plaintext) {
  auto key = co_await load_local_key(features);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto blob = encrypt_symmetric(plaintext, key->span(), EncryptionTagKind::None);
  if (!blob) co_return base::fail("Error encrypting data: Error");
  co_return std::move(*blob);
}

boost::asio::awaitable<base::Result<base::SecretBytes>> decrypt_with_local_key(ClientFeatures& features,
                                                                               std::span<const std::uint8_t> blob) {
  auto key = co_await load_local_key(features);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto plain = decrypt_symmetric(blob, key->span(), EncryptionTagKind::None);
  if (!plain) co_return base::fail("Error decrypting data: Error");
  co_return std::move(*plain);
}

}  // namespace kivo
