#include "kivo/crypto/password_key.h"

#include <argon2.h>
#include <openssl/rand.h>

namespace kivo {

bool fill_password_salt(std::span<std::uint8_t> salt) {
  return RAND_bytes(salt.data(), static_cast<int>(salt.size())) == 1;
}

base::Result<base::SecretBytes> derive_password_key(const base::SecretString& password,
                                                    std::span<const std::uint8_t> salt,
                                                    const PasswordKeyParams& params, std::size_t key_length) {
  base::SecretBytes key(key_length);
  const int rc = argon2id_hash_raw(params.iterations, params.memory_kib, params.parallelism, password.view().data(),
                                   password.size(), salt.data(), salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return base::fail(argon2_error_message(rc));
  return key;
}

base::Result<std::string> encode_password_hash(const base::SecretString& password,
                                               std::span<const std::uint8_t> salt,
                                               const PasswordKeyParams& params, std::size_t hash_length) {
  // Room for the string and its terminating NUL, which Argon2 writes.
  std::string encoded(argon2_encodedlen(params.iterations, params.memory_kib, params.parallelism,
                                        static_cast<std::uint32_t>(salt.size()),
                                        static_cast<std::uint32_t>(hash_length), Argon2_id),
                      '\0');
  const int rc = argon2id_hash_encoded(params.iterations, params.memory_kib, params.parallelism,
                                       password.view().data(), password.size(), salt.data(), salt.size(),
                                       hash_length, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return base::fail(argon2_error_message(rc));
  encoded.resize(encoded.find('\0'));
  return encoded;
}

bool verify_password_hash(const std::string& encoded, const base::SecretString& password) {
  return argon2id_verify(encoded.c_str(), password.view().data(), password.size()) == ARGON2_OK;
}

}  // namespace kivo
