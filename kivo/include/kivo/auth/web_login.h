// The interactive login: a web login by session fork, then, when the account
// has one, the extra password.
//
// The command-line client never sees the account password. It asks the
// service for a session fork, sends the user to the account web page with a
// one-time 32-byte key in the URL's fragment (which the browser never sends
// to a server), and polls until the browser side has approved the fork. The
// approved fork brings the tokens of a new session and a payload sealed with
// the one-time key that carries the password from which the account's key
// passphrases are derived.
//
// The browser address, as the user opens it:
//   https://<account host>/desktop/login?app=kivo#payload=<P>
// where P is "0:<user code>:<base64 key>:<application name>", percent-encoded
// (everything but ALPHA, DIGIT, "-", ".", "_", "~" as "%XX", upper-case hex).
//
// The sealed payload: standard base64 of a 16-byte nonce, the AES-256-GCM
// ciphertext and its 16-byte tag, the whole nonce used as the GCM IV and no
// associated data; the plaintext is the JSON object {"keyPassword": "..."}.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "kivo/api/session.h"
#include "kivo/auth/login_inputs.h"
#include "kivo/auth/store.h"
#include "kivo/client_fwd.h"
#include "kivo/host/auth_interfaces.h"
#include "tavik/client/client.h"
#include "tavik/env/env.h"
#include "tavik/sessions/session.h"

namespace kivo::auth {

inline constexpr std::uint32_t kWebLoginPollAttempts = 60;
inline constexpr std::chrono::seconds kPollPendingWait{10};
inline constexpr std::chrono::seconds kPollFailureWait{5};
inline constexpr std::size_t kForkKeyLen = 32;

// The scope a session has once the extra password (if any) is proven.
inline constexpr std::string_view kProductScope = "kivo";

struct WebLoginResult {
  tavik::SessionCredentials credentials;  // scopes as a set: each once, in byte order
  base::SecretString key_password;
};

// How the login waits between two polls: a timer of the async runtime
// unless a test gives another.
using LoginSleep = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;
boost::asio::awaitable<void> runtime_sleep(std::chrono::seconds duration);

// The address the user opens. Fails with "Web login is not supported for
// custom environments", or, for a named test environment whose application
// name does not read as an app-version name, "Invalid AppName".
base::Result<base::SecretString> build_web_login_url(const tavik::Env& env, std::string_view app_name,
                                                     std::string_view user_code,
                                                     std::span<const std::uint8_t> fork_key);

// Opens and reads the approved fork's payload: "Error decoding payload",
// "Payload is too short" (fewer than 16 bytes), "Invalid encryption key
// length", "Error decrypting payload: Error", "Error parsing payload".
base::Result<api::SessionPayload> decrypt_fork_payload(std::span<const std::uint8_t> fork_key,
                                                       std::string_view payload);

// The web login over the temporary session: fork, address to the event
// handler, polling (60 attempts), payload, credentials. Every failure reads
// "Error in web login flow" outermost.
boost::asio::awaitable<base::Result<WebLoginResult>> perform_web_login(tavik::Session session, tavik::Env env,
                                                                       std::string app_name,
                                                                       std::shared_ptr<AuthEventHandler> handler,
                                                                       LoginSleep sleep = {});

// True when the stored session's tokens lack the product scope (or carry
// no scope list); false when nothing is stored.
bool has_no_kivo_entry(const SessionStoreState& state);

struct AuthenticateResult {
  std::shared_ptr<KivoClient> client;
  // The web login's key password, for the first-time set-up of the keys.
  base::SecretString key_password;
};

// The interactive login up to the service's session. Refuses over a whole
// session (`has_whole_session`, kivo/auth/whole_session.h: "Already
// authenticated", after telling the user); otherwise runs the web login on a
// temporary session, holds the store's writes back (`hold_session_writes`)
// and stores the new session in memory only, builds the core client and,
// when the session lacks the product scope, runs the extra-password stage;
// then tells who is logged in. The caller stores the session's files, then
// writes the session (`persist_session_after_login`). A failure once the
// writes are held leaves them held: the caller ends the service's session
// and abandons it.
boost::asio::awaitable<base::Result<AuthenticateResult>> authenticate(tavik::Client client,
                                                                     std::shared_ptr<SharedSessionStore> store,
                                                                     std::shared_ptr<ClientFeatures> features,
                                                                     LoginContext context, LoginSleep sleep = {});

}  // namespace kivo::auth
