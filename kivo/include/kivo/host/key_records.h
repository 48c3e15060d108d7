// Decrypted symmetric keys of shares and folders, each with its key rotation
// (0 to 255, the highest the latest).
#pragma once

#include <cstdint>
#include <utility>

#include "base/secret.h"

namespace kivo {

struct ShareKey {
  base::SecretBytes key;
  std::uint8_t key_rotation = 0;
};

// A folder's key: the same form as a share key, a type of its own so the two
// are never mixed up.
struct FolderKey {
  base::SecretBytes key;
  std::uint8_t key_rotation = 0;
};

// Wipes a key record in place: the rotation becomes 0, the spare capacity
// past the key and then the key bytes are overwritten with zeros, and the
// length becomes 0. The allocation stays for its owner to release.
template <class Record>
void zeroize_key_buffer(Record& record) {
  record.key_rotation = 0;
  record.key.zero_spare_capacity();
  base::secure_zero(record.key.data(), record.key.size());
  record.key.clear();
}

}  // namespace kivo
