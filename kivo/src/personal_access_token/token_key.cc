/*
 * Makes, seals, opens and stores the secret key that goes with a personal access token. For the
 * server, the key is encrypted to the user's first key and signed with it, and open_token_key
 * reverses that. For a local token session, store_pat_key and load_pat_key keep the key in a file,
 * encrypted with the local key. token_text joins token and key into the one string that is handed
 * out. Secret buffers are moved or wiped as early as possible, so the order of the moves matters
 * throughout.
 */
#include "kivo/personal_access_token/token_key.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <memory>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "kivo-fs/file_system.h"
#include "kivo/account/user_keys.h"
#include "kivo/api/answer.h"
#include "kivo/client_access.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/host/client_features.h"
#include "kivo/host/local_key_provider.h"
#include "kivo/pgp/native.h"

namespace kivo::personal_access_token {
namespace {

// Wipes the pair on every way out of the scope that took it.
class KeyPairWipe {
 public:
  // Keeps only a reference, so it must be declared after the pair it wipes: locals are destroyed
  // in reverse order, and the pair is then still alive when the destructor runs.
  explicit KeyPairWipe(pgp::UnlockedKeyPair& pair) : pair_(pair) {}
  KeyPairWipe(const KeyPairWipe&) = delete;
  KeyPairWipe& operator=(const KeyPairWipe&) = delete;
  ~KeyPairWipe() { wipe_key_pair(pair_); }

 private:
  pgp::UnlockedKeyPair& pair_;
};

// May also get a buffer that was already moved from: the seal and open functions move the private
// key out before their KeyPairWipe runs. If something throws before that move, the private key is
// still in the pair and is zeroed here.
void wipe_buffer(base::SecretBytes& buffer) {
  base::secure_zero(buffer.data(), buffer.size());
  // Releasing the allocation zeroes all of it, the spare capacity beyond
  // the length included; the buffer is left empty.
  base::SecretBytes released = std::move(buffer);
  // Assigned explicitly, so the buffer is empty whatever state the move left it in.
  buffer = base::SecretBytes();
}

// For public keys only, as the result is plain Bytes and no longer a SecretBytes.
base::Bytes public_copy(const base::SecretBytes& key) { return base::Bytes(key.span().begin(), key.span().end()); }

}  // namespace

// Refuses the two session kinds that themselves run on a token, and lets other account types
// through. Taking the bare type lets it be used without a client; the overload below only looks
// the type up.
base::Result<void> check_token_management_allowed(AccountType account_type) {
  if (account_type == AccountType::PersonalAccessToken || account_type == AccountType::AgentSession) {
    return base::fail(std::string(kRestrictedTokenSession));
  }
  return {};
}

base::Result<void> check_token_management_allowed(const KivoClient& client) {
  return check_token_management_allowed(client_account_type(client));
}

base::Result<base::SecretBytes> generate_token_key() {
  base::SecretBytes key(kTokenKeyLen);
  // RAND_bytes returns 1 only on success, so both 0 and negative results count as failure and the
  // unfilled key is not returned.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return base::fail("Error generating personal access token key");
  }
  return key;
}

void wipe_key_pair(pgp::UnlockedKeyPair& pair) {
  wipe_buffer(pair.private_key);
  wipe_buffer(pair.public_key);
}

// Returns the plain key beside the sealed one, because creating a token needs both: the sealed
// form goes to the server and the plain key into the token text.
boost::asio::awaitable<base::Result<SealedTokenKey>> seal_new_token_key(const KivoClient& client) {
  auto key = generate_token_key();
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto sealed = co_await seal_token_key(client, *key);
  // On failure the generated key goes with `key`, zeroed on release.
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  co_return SealedTokenKey{std::move(*key), std::move(*sealed)};
}

// The user's first key serves as both recipient and signer. open_token_key asks first_user_key
// again, so it can read the result only if it gets the matching key.
boost::asio::awaitable<base::Result<std::string>> seal_token_key(const KivoClient& client,
                                                                 const base::SecretBytes& key) {
  auto primary = co_await first_user_key(client);
  if (!primary) co_return base::fail(std::move(primary.error()).context("Error getting primary user key"));
  KeyPairWipe wipe(*primary);

  std::shared_ptr<pgp::PgpProvider> provider = co_await client_features(client)->pgp_provider();
  // The provider takes its data by value, while the caller still needs the key after sealing, so a
  // clone is handed over.
  base::SecretBytes data = key.clone();
  base::Bytes recipient = public_copy(primary->public_key);
  // Moved and not copied, so that the pair keeps no second private key while the provider works.
  // From here on primary must not be used as a key pair.
  base::SecretBytes signer = std::move(primary->private_key);
  auto message = co_await provider->pgp_encrypt_and_sign(std::move(data), std::move(recipient), std::move(signer),
                                                         std::nullopt);
  if (!message) {
    co_return base::fail(std::move(message.error()).context("Error encrypting and signing personal access token key"));
  }
  co_return base::base64_encode(*message);
}

boost::asio::awaitable<base::Result<base::SecretBytes>> open_token_key(const KivoClient& client,
                                                                       std::string_view sealed_key) {
  // Decoded first, so malformed text fails before any user key is opened.
  auto message = decode_base64(sealed_key);
  if (!message) co_return base::fail(std::move(message.error()).context("Error decoding personal access token key"));
  auto primary = co_await first_user_key(client);
  if (!primary) co_return base::fail(std::move(primary.error()).context("Error getting primary user key"));
  KeyPairWipe wipe(*primary);

  std::shared_ptr<pgp::PgpProvider> provider = co_await client_features(client)->pgp_provider();
  std::vector<base::SecretBytes> decryption_keys;
  decryption_keys.push_back(std::move(primary->private_key));
  std::vector<base::Bytes> verification_keys;
  // The signer in seal_token_key was the user's own key, so its public half is the one to verify
  // against.
  verification_keys.push_back(public_copy(primary->public_key));
  auto plain = co_await provider->pgp_decrypt_and_verify(std::move(*message), std::move(decryption_keys),
                                                         std::move(verification_keys), std::nullopt);
  if (!plain) {
    co_return base::fail(
        std::move(plain.error()).context("Error decrypting and verifying personal access token key"));
  }
  co_return std::move(*plain);
}

// The key is written in unpadded URL-safe base64. For token abc and the key bytes FB FF, the text
// is abc, then kTokenKeySeparator, then -_8, where standard base64 would give +/8= instead.
base::SecretString token_text(std::string_view token, const base::SecretBytes& key) {
  base::SecretString encoded = base::base64_encode_secret(key.span(), base::Base64Alphabet::Url,
                                                          base::Base64Padding::None);
  base::SecretString out;
  out.append(token);
  out.append(kTokenKeySeparator);
  out.append(encoded.view());
  return out;
}

}  // namespace kivo::personal_access_token

namespace kivo {

namespace {

// The local key, read and never made (it is made with the database, under
// its lock), or the provider's error as it is.
#pragma GCC diagnostic push
// g++ 12 takes the key's buffer in the coroutine frame for a pointer into the frame itself.
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
boost::asio::awaitable<base::Result<LocalKey>> local_key_of(const KivoClient& client) {
  auto provider = co_await client_features(client)->local_key_provider();
  if (!provider) co_return std::unexpected(std::move(provider.error()));
  auto reading = (*provider)->read_key();
  auto key = co_await std::move(reading);
  if (!key) co_return std::unexpected(std::move(key.error()));
  // Two levels are checked: the outer result says whether reading worked, the inner optional
  // whether a key was there. A missing key is an error of its own, and no new one is made.
  if (!*key) co_return base::fail(local_key_gone());
  co_return std::move(**key);
}
#pragma GCC diagnostic pop

}  // namespace

// Takes the key by value so that it can drop its copy before the file write.
boost::asio::awaitable<base::Result<void>> store_pat_key(const KivoClient& client, base::SecretBytes token_key) {
  auto key = co_await local_key_of(client);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto sealed = encrypt_symmetric(token_key.span(), key->span(), EncryptionTagKind::PersonalAccessTokenKey);
  // Both copies are wiped when they go out of scope; drop them before the
  // file write so they do not live across the wait.
  *key = LocalKey();
  token_key = base::SecretBytes();
  // Checked only after both keys are dropped, so the failure path clears them just as early.
  if (!sealed) {
    co_return base::fail(
        fmt::format("Error encrypting personal access token key with local key: {}", sealed.error().message()));
  }
  std::shared_ptr<fs::FileSystem> files = co_await client_features(client)->file_system();
  auto written = co_await files->write(std::move(*sealed), std::string(kPatKeyFile));
  if (!written) co_return base::fail(std::move(written.error()).context("Error storing personal access token key"));
  co_return base::Result<void>{};
}

// Reads the file before asking for the local key, so a missing file is reported first and the
// local key is not held in memory during the read.
boost::asio::awaitable<base::Result<base::SecretBytes>> load_pat_key(const KivoClient& client) {
  std::shared_ptr<fs::FileSystem> files = co_await client_features(client)->file_system();
  auto blob = co_await files->read(std::string(kPatKeyFile));
  if (!blob) co_return base::fail(std::move(blob.error()).context("Error loading personal access token key"));
  auto key = co_await local_key_of(client);
  if (!key) co_return std::unexpected(std::move(key.error()));
  // The tag kind has to be the one store_pat_key encrypted with.
  auto opened = decrypt_symmetric(*blob, key->span(), EncryptionTagKind::PersonalAccessTokenKey);
  *key = LocalKey();
  if (!opened) {
    co_return base::fail(
        fmt::format("Error decrypting personal access token key with local key: {}", opened.error().message()));
  }
  co_return std::move(*opened);
}

}  // namespace kivo
