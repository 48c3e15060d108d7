#include "kivo/crypto/local_crypto.h"

#include "kivo/crypto/symmetric.h"
#include "kivo/host/client_features.h"
#include "kivo/host/local_key_provider.h"

namespace kivo {

boost::asio::awaitable<base::Result<base::SecretBytes>> load_local_key(ClientFeatures& features) {
  auto provider = co_await features.local_key_provider();
  if (!provider) co_return std::unexpected(std::move(provider.error()).context("Error getting local key provider"));
  // Read, never made: the key is made with the database, under its lock.
  auto reading = (*provider)->read_key();
  auto key = co_await std::move(reading);
  if (!key) co_return std::unexpected(std::move(key.error()).context("Error getting local key"));
  if (!*key) co_return base::fail(local_key_gone());
  co_return std::move(**key);
}

boost::asio::awaitable<base::Result<base::Bytes>> encrypt_with_local_key(ClientFeatures& features,
                                                                         std::span<const std::uint8_t> plaintext) {
  auto key = co_await load_local_key(features);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto blob = encrypt_symmetric(plaintext, key->span(), EncryptionTag(EncryptionTagKind::None));
  // The key copy is wiped when `key` goes out of scope.
  if (!blob) co_return std::unexpected(base::Error("Error encrypting data: " + blob.error().message()));
  co_return std::move(*blob);
}

boost::asio::awaitable<base::Result<base::SecretBytes>> decrypt_with_local_key(ClientFeatures& features,
                                                                               std::span<const std::uint8_t> blob) {
  auto key = co_await load_local_key(features);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto plain = decrypt_symmetric(blob, key->span(), EncryptionTag(EncryptionTagKind::None));
  if (!plain) co_return std::unexpected(base::Error("Error decrypting data: " + plain.error().message()));
  co_return std::move(*plain);
}

}  // namespace kivo
