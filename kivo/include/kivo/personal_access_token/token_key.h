// What every personal-access-token operation shares: the token records, the
// token key and how it travels, the token text the user receives, and the
// refusal inside restricted sessions.
//
// The client makes each token's key: 32 random bytes that never change for
// the life of the token (renewing keeps them). The service only ever holds
// the key sealed: encrypted to the primary user key and signed with it, as
// one OpenPGP message in standard base64 with padding. A session logged in
// with the token has the key at hand to open what grants encrypted for it.
//
// The token text is the service's `Token` ("zrt_..."), "::", and the key in
// unpadded base64url (43 characters). It is built right after create and
// renew and never stored here.
//
// A session logged in with the token keeps its key in "pat_key" beside the
// other local files, sealed under the local key:
//
//   offset 0        12 bytes   random nonce
//   offset 12       n bytes    AES-256-GCM ciphertext of the token key
//   offset 12 + n   16 bytes   GCM tag
//
// with the label "ostrel.kivo.personal_access_token.key" as associated
// data, so a blob sealed for another purpose never opens as a token key. The
// file is replaced whole on every token login; nothing here logs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "kivo/client_fwd.h"
#include "kivo/pgp/account.h"
#include "kivo/session/account_type.h"

namespace kivo::personal_access_token {

inline constexpr std::size_t kTokenKeyLen = 32;
inline constexpr std::string_view kTokenKeySeparator = "::";
inline constexpr std::string_view kRestrictedTokenSession =
    "Cannot manage or act on personal access tokens while logged in with a personal access token or agent session";

// One token as listing returns it.
struct PersonalAccessToken {
  std::string id;
  std::string name;
  std::optional<std::int64_t> expire_time;  // Unix seconds; absent when the service sends none
  std::optional<base::SecretBytes> key;     // the opened token key
  bool is_agent = false;
};

// The result of create: the answer's fields, the generated key and the
// full token text.
struct CreatedPersonalAccessToken {
  std::string id;
  std::string name;
  std::string sealed_key;       // `PersonalAccessTokenKey` as answered
  base::SecretString token;     // the service's `Token`
  std::optional<std::int64_t> expire_time;
  std::int64_t create_time = 0;
  std::int64_t modify_time = 0;
  base::SecretBytes key;
  base::SecretString personal_access_token;
};

// The result of renew: the new `Token` and the token text built from it and
// the token's unchanged key.
struct RenewedPersonalAccessToken {
  base::SecretString token;
  base::SecretString personal_access_token;
};

// Token and agent sessions may neither manage tokens nor act on them. Each
// token operation calls this first, before it logs or sends anything; the
// error reads `kRestrictedTokenSession`.
base::Result<void> check_token_management_allowed(AccountType account_type);
base::Result<void> check_token_management_allowed(const KivoClient& client);

// 32 bytes from the system's secure random source. Error: "Error generating
// personal access token key".
base::Result<base::SecretBytes> generate_token_key();

// A new token key and its sealed form, ready for a create request.
struct SealedTokenKey {
  base::SecretBytes key;
  std::string sealed;  // standard base64 with padding
};

// Draws a new key and seals it (`seal_token_key`).
boost::asio::awaitable<base::Result<SealedTokenKey>> seal_new_token_key(const KivoClient& client);

// The key encrypted to the primary user key and signed with it, no
// signature context, in standard base64. Errors (as contexts over the
// cause): "Error getting primary user key", "Error encrypting and signing
// personal access token key".
boost::asio::awaitable<base::Result<std::string>> seal_token_key(const KivoClient& client,
                                                                 const base::SecretBytes& key);

// The key inside a listed token's `PersonalAccessTokenKey`: decrypted with
// the primary user key and required to carry its signature. Errors: "Error
// decoding personal access token key", "Error getting primary user key",
// "Error decrypting and verifying personal access token key".
boost::asio::awaitable<base::Result<base::SecretBytes>> open_token_key(const KivoClient& client,
                                                                       std::string_view sealed_key);

// `token`, "::", and the key in base64url without padding.
base::SecretString token_text(std::string_view token, const base::SecretBytes& key);

// Overwrites both buffers of a key pair with zeros and empties them, so a
// copy of the primary user key does not outlive its use even while the
// pair object itself lives on.
void wipe_key_pair(pgp::UnlockedKeyPair& pair);

}  // namespace kivo::personal_access_token

namespace kivo {

inline constexpr std::string_view kPatKeyFile = "pat_key";

// Seals the token key under the local key and writes "pat_key". Errors: the
// key provider's error unchanged; "Error encrypting personal access token
// key with local key: {cipher error}"; "Error storing personal access token
// key" over the file error.
boost::asio::awaitable<base::Result<void>> store_pat_key(const KivoClient& client, base::SecretBytes token_key);

// The token key of "pat_key", read afresh on every call (never cached).
// Errors: "Error loading personal access token key" over the file error; the
// key provider's error unchanged; "Error decrypting personal access token
// key with local key: {cipher error}" for a blob that does not open (another
// local key, another label, a damaged or short file).
boost::asio::awaitable<base::Result<base::SecretBytes>> load_pat_key(const KivoClient& client);

}  // namespace kivo
