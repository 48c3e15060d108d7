// `login`: with a personal access token (--pat, else the variable
// OSTREL_KIVO_PERSONAL_ACCESS_TOKEN when it is set, even to the empty text),
// otherwise in the browser.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "features/cli_client_features.h"
#include "kivo/auth/login_inputs.h"
#include "kivo/auth/store.h"
#include "kivo/auth/token_login.h"
#include "kivo/client_fwd.h"
#include "tavik/client/client.h"

namespace kivo::cli {

inline constexpr const char* kPersonalAccessTokenVariable = "OSTREL_KIVO_PERSONAL_ACCESS_TOKEN";

// What a login says when a logout of another process removed its session
// directory while it ran.
inline constexpr std::string_view kLoginSessionRemovedMessage =
    "The session was removed by a logout while this login ran; log in again";

enum class LoginMethod { TokenFromOption, TokenFromEnvironment, Web };

// The choice in its order: the option, then the variable (read only when the
// option is absent; a value that is not UTF-8 counts as unset), then the web.
LoginMethod choose_login_method(const std::optional<std::string>& pat);

boost::asio::awaitable<base::Result<void>> run_login_command(std::optional<std::string> pat, tavik::Client client,
                                                             std::shared_ptr<CliClientFeatures> features,
                                                             std::shared_ptr<auth::SharedSessionStore> store);

// The token login: prints "Personal access token session created
// successfully", then "Successfully logged in as personal access token:
// <name>", once the token key is kept and the session stored. A login that
// fails once the service gave it a session (its one write of the session
// included) keeps nothing of it and ends it at the service; a logout that
// removed the session directory meanwhile fails it with
// `kLoginSessionRemovedMessage` alone. One stopped meanwhile by SIGINT,
// SIGTERM or SIGHUP keeps nothing either, ends the session at the service
// (waiting a few seconds at most for the answer) and exits with 128 + the
// signal's number; a second signal ends it at once.
boost::asio::awaitable<base::Result<void>> login_with_personal_access_token(
    tavik::Client client, std::optional<base::SecretString> token, std::shared_ptr<CliClientFeatures> features,
    std::shared_ptr<auth::SharedSessionStore> store);

// After the service gave a token login its session, under the login's
// turn: the token's flags (its account type), the per-user storages bound to
// the token's session, and the token key kept for later commands.
using TokenLoginParts = personal_access_token::TokenLogin;
boost::asio::awaitable<base::Result<std::shared_ptr<KivoClient>>> set_up_personal_access_token_client(
    TokenLoginParts login, std::shared_ptr<auth::SharedSessionStore> store);

// Whether a login's failure came of a logout that removed the session
// directory `session_dir` (the one this process holds) while it ran: the
// directory held is no longer linked, or the session's key went; never a
// session that the service ended.
bool login_lost_its_session(const std::string& session_dir, const base::Error& error);
// Whether the session directory `session_dir` this process holds is no
// longer linked: a logout removed it.
bool session_dir_went(const std::string& session_dir);

// The login in the browser: "Successfully logged in as <email>" once the
// user's keys are kept and the session stored. From the browser's approval
// on, a failure or a stop by a signal ends as the token login's does.
boost::asio::awaitable<base::Result<void>> web_login(tavik::Client client, std::shared_ptr<CliClientFeatures> features,
                                                     std::shared_ptr<auth::SharedSessionStore> store);

// After a web login, under its turn: the per-user storages, the core events,
// the key set-up and the default vault; "Error in post-login setup" around
// the last two.
boost::asio::awaitable<base::Result<void>> setup_after_login(std::shared_ptr<KivoClient> client,
                                                             std::shared_ptr<auth::SharedSessionStore> store,
                                                             base::SecretString key_password);

}  // namespace kivo::cli
