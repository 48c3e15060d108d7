#include "kivo/api/key.h"

#include <algorithm>

#include "base/encoding.h"

namespace kivo::api {

base::Result<bool> IntBoolCodec::read(base::json::Reader& r) {
  auto n = r.read_integer<std::int32_t>();
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n == 0) return false;
  if (*n == 1) return true;
  return std::unexpected(base::json::custom_error("invalid bool value: " + std::to_string(*n)));
}

std::vector<LockedUserKey> locked_user_keys_from(const std::vector<Key>& keys) {
  std::vector<LockedUserKey> out;
  out.reserve(keys.size());
  for (const Key& k : keys) out.push_back(LockedUserKey{k.id, k.private_key, k.token, k.signature, k.primary, k.active});
  return out;
}

SerializedKeyPassphrase serialize_key_passphrase(std::string key_id, const base::SecretBytes& passphrase) {
  return SerializedKeyPassphrase{std::move(key_id), base::base64_encode_secret(passphrase.span())};
}

base::Result<base::SecretBytes> decode_key_passphrase(const SerializedKeyPassphrase& entry) {
  auto bytes = base::base64_decode_secret(entry.passphrase.view());
  if (!bytes) return base::fail(std::move(bytes.error()).context("failed to decode passphrase"));
  return std::move(*bytes);
}

void order_primary_first(std::vector<PublicAddressKeyResponse>& keys) {
  auto it = std::find_if(keys.begin(), keys.end(), [](const auto& k) { return k.primary == 1; });
  if (it != keys.end()) std::rotate(keys.begin(), it, it + 1);
}

}  // namespace kivo::api
