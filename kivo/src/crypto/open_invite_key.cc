#include "kivo/crypto/open_invite_key.h"

#include <string>

namespace kivo::crypto {

boost::asio::awaitable<base::Result<std::vector<OpenedInviteKey>>> open_invite_key(
    std::vector<base::Bytes> verification_keys, std::shared_ptr<pgp::PgpProvider> provider,
    pgp::UnlockedAddressKeys decryption_keys, std::vector<InviteKeyEntry> entries) {
  std::vector<base::SecretBytes> keys;
  for (auto& [id, key] : decryption_keys) keys.push_back(std::move(key.private_key));
  decryption_keys.clear();
  std::vector<OpenedInviteKey> out;
  out.reserve(entries.size());
  for (auto& entry : entries) {
    std::vector<base::SecretBytes> key_copies;
    for (const auto& k : keys) key_copies.push_back(k.clone());
    std::optional<std::string> context{std::string(kInviteSignatureContext)};
    auto opened = co_await provider->pgp_decrypt_and_verify(std::move(entry.key), std::move(key_copies),
                                                            verification_keys, std::move(context));
    if (!opened) co_return std::unexpected(std::move(opened.error()).context("Error decrypting invite key"));
    out.push_back({std::move(*opened), entry.key_rotation});
  }
  co_return out;
}

}  // namespace kivo::crypto
