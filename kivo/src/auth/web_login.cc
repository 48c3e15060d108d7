#include "kivo/auth/web_login.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/encoding.h"
#include "base/error_text.h"
#include "base/json.h"
#include "base/log.h"
#include "kivo/auth/environment.h"
#include "kivo/auth/extra_password.h"
#include "kivo/auth/info.h"
#include "kivo/auth/version.h"
#include "kivo/auth/whole_session.h"
#include "kivo/client.h"
#include "kivo/host/client_features.h"
#include "kivo/personal_access_token/token_key.h"
#include "kivo_login_config.h"
#include "tavik/client/client_sessions.h"
#include "tavik/client/request.h"

namespace kivo::auth {

namespace {

constexpr const char* kTarget = "kivo::auth::web_login";
constexpr const char* kAuthTarget = "kivo::auth::authenticator";
constexpr std::size_t kNonceLen = 16;
constexpr std::size_t kTagLen = 16;

base::Error web_login_error(base::Error cause) { return std::move(cause).context("Error in web login flow"); }

std::string status_text(std::uint16_t status) { return std::to_string(status); }

// The user code and selector of a new fork.
boost::asio::awaitable<base::Result<api::SessionForkResponse>> fetch_session_fork(const tavik::Session& session) {
  tavik::HttpReq req = tavik::new_request(tavik::Method::Get, "auth/sessions/forks");
  auto sent = co_await session.send(std::move(req));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error requesting session fork"));
  if (sent->status < 200 || sent->status > 299) {
    co_return base::fail(fmt::format("HTTP Status: {}", status_text(sent->status)));
  }
  auto fork = base::json::from_json<api::SessionForkResponse>(sent->body);
  if (!fork) co_return base::fail(std::move(fork.error()).context("Error parsing session fork response"));
  co_return std::move(*fork);
}

// Polls until the fork is approved, at most 60 times.
boost::asio::awaitable<base::Result<api::SessionResponse>> poll_for_session(
    const tavik::Session& session, const std::string& selector, AuthEventHandler& handler, const LoginSleep& sleep) {
  std::uint32_t failures = 0;
  for (std::uint32_t attempt = 1; attempt <= kWebLoginPollAttempts; ++attempt) {
    LOG_INFO(kTarget, "Polling attempt {}/{}", attempt, kWebLoginPollAttempts);
    auto told = co_await handler.on_poll_attempt(attempt, kWebLoginPollAttempts);
    if (!told) co_return std::unexpected(std::move(told.error()));

    auto req = tavik::new_request(tavik::Method::Get, "auth/sessions/forks/{}", {selector});
    if (!req) co_return std::unexpected(std::move(req.error()));
    auto sent = co_await session.send(std::move(*req));
    bool last = attempt == kWebLoginPollAttempts;
    if (!sent) {
      ++failures;
      std::string text = base::format_with_causes(sent.error());
      LOG_WARN(kTarget, "Polling request failed (consecutive failures: {}): {}", failures, text);
      if (failures > 2) {
        co_return base::fail(fmt::format("Failed to poll session fork after {} consecutive failures: {}", 3, text));
      }
      if (!last) {
        LOG_INFO(kTarget, "Retrying in {} seconds due to failure...", kPollFailureWait.count());
        co_await sleep(kPollFailureWait);
      }
      continue;
    }
    failures = 0;
    if (sent->status < 200 || sent->status > 299) {
      if (!last) co_await sleep(kPollPendingWait);
      continue;
    }
    LOG_INFO(kTarget, "Authentication successful!");
    auto answer = base::json::from_json<api::SessionResponse>(sent->body);
    if (!answer) co_return base::fail(std::move(answer.error()).context("Error parsing polling response"));
    co_return std::move(*answer);
  }
  co_return base::fail(fmt::format("Authentication timed out after {} seconds", 600));
}

// The test environment's account host with the environment's name as its
// second label: "account.test" and "blue" give "account.blue.test".
std::string named_account_host(std::string_view host, std::string_view name) {
  auto dot = host.find('.');
  if (dot == std::string_view::npos) return std::string(host) + "." + std::string(name);
  return std::string(host.substr(0, dot)) + "." + std::string(name) + std::string(host.substr(dot));
}

base::Result<std::string> account_host(const tavik::Env& env, std::string_view app_name) {
  if (env.is_prod()) return std::string(config::kProductionAccountHost);
  if (env.is_atlas()) return std::string(config::kTestAccountHost);
  if (env.is_custom()) return base::fail("Web login is not supported for custom environments");
  auto app = tavik::parse_app_version(std::string(app_name) + "@" + std::string(kProgramVersion));
  if (!app) return std::unexpected(std::move(app.error()).context("Invalid AppName"));
  auto servers = env.servers(*app);
  if (!servers) return std::unexpected(std::move(servers.error()));
  std::string first = servers->empty() ? std::string() : servers->front().host.name;
  return named_account_host(config::kTestAccountHost, atlas_env_name_from_host(first));
}

// Percent-encoding into secret memory: the text holds the fork key.
void append_percent_encoded(base::SecretString& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
                      u == '.' || u == '_' || u == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0F]);
    }
  }
}

// AES-256-GCM with the whole 16-byte nonce as IV; false when the tag does
// not match.
bool open_gcm16(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> tag, base::SecretBytes& out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  out.resize(ciphertext.size());
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &len, ciphertext.data(), static_cast<int>(ciphertext.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                                const_cast<std::uint8_t*>(tag.data())) == 1;
  int final_len = 0;
  if (ok) ok = EVP_DecryptFinal_ex(ctx, out.data() + len, &final_len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    out = base::SecretBytes();
    return false;
  }
  out.resize(static_cast<std::size_t>(len + final_len));
  return true;
}

}  // namespace

boost::asio::awaitable<void> runtime_sleep(std::chrono::seconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

base::Result<base::SecretString> build_web_login_url(const tavik::Env& env, std::string_view app_name,
                                                     std::string_view user_code,
                                                     std::span<const std::uint8_t> fork_key) {
  auto host = account_host(env, app_name);
  if (!host) return std::unexpected(std::move(host.error()));
  base::SecretString key = base::base64_encode_secret(fork_key);
  base::SecretString payload("0:");
  payload.append(user_code);
  payload.push_back(':');
  payload.append(key.view());
  payload.push_back(':');
  payload.append(app_name);
  base::SecretString url("https://");
  url.append(*host);
  url.append("/desktop/login?app=kivo#payload=");
  append_percent_encoded(url, payload.view());
  return url;
}

base::Result<api::SessionPayload> decrypt_fork_payload(std::span<const std::uint8_t> fork_key,
                                                       std::string_view payload) {
  auto decoded = base::base64_decode_secret(payload);
  if (!decoded) return std::unexpected(std::move(decoded.error()).context("Error decoding payload"));
  if (decoded->size() < kNonceLen) return base::fail("Payload is too short");
  if (fork_key.size() != kForkKeyLen) return base::fail("Invalid encryption key length");
  std::span<const std::uint8_t> all = decoded->span();
  if (all.size() - kNonceLen < kTagLen) return base::fail("Error decrypting payload: Error");
  std::span<const std::uint8_t> nonce = all.first(kNonceLen);
  std::span<const std::uint8_t> body = all.subspan(kNonceLen, all.size() - kNonceLen - kTagLen);
  std::span<const std::uint8_t> tag = all.last(kTagLen);
  base::SecretBytes plaintext;
  if (!open_gcm16(fork_key, nonce, body, tag, plaintext)) return base::fail("Error decrypting payload: Error");
  auto parsed = base::json::from_json<api::SessionPayload>(plaintext.view());
  if (!parsed) return std::unexpected(std::move(parsed.error()).context("Error parsing payload"));
  return std::move(*parsed);
}

boost::asio::awaitable<base::Result<WebLoginResult>> perform_web_login(tavik::Session session, tavik::Env env,
                                                                       std::string app_name,
                                                                       std::shared_ptr<AuthEventHandler> handler,
                                                                       LoginSleep sleep) {
  if (!sleep) sleep = runtime_sleep;
  LOG_INFO(kTarget, "Fetching session fork...");
  auto fork = co_await fetch_session_fork(session);
  if (!fork) co_return std::unexpected(web_login_error(std::move(fork.error()).context("Error fetching session fork")));
  LOG_INFO(kTarget, "Session fork created successfully");
  LOG_INFO(kTarget, "User Code: {}", fork->user_code);

  base::SecretBytes fork_key(kForkKeyLen);
  if (RAND_bytes(fork_key.data(), static_cast<int>(fork_key.size())) != 1) {
    co_return std::unexpected(web_login_error(base::Error("Failed to generate the fork key")));
  }
  auto url = build_web_login_url(env, app_name, fork->user_code, fork_key.span());
  if (!url) co_return std::unexpected(web_login_error(std::move(url.error()).context("Error building web login URL")));
  auto shown = co_await handler->on_web_login_url(std::move(*url));
  if (!shown) co_return std::unexpected(web_login_error(std::move(shown.error())));

  LOG_INFO(kTarget, "Starting to poll for authentication...");
  auto answer = co_await poll_for_session(session, fork->selector, *handler, sleep);
  if (!answer) {
    co_return std::unexpected(web_login_error(std::move(answer.error()).context("Error polling for authentication")));
  }
  auto payload = decrypt_fork_payload(fork_key.span(), answer->payload);
  if (!payload) co_return std::unexpected(web_login_error(std::move(payload.error())));
  LOG_INFO(kTarget, "Payload decrypted correctly");
  auto succeeded = co_await handler->on_web_login_success();
  if (!succeeded) co_return std::unexpected(web_login_error(std::move(succeeded.error())));

  tavik::Scopes scopes(answer->scopes.begin(), answer->scopes.end());
  tavik::Tokens tokens = tavik::Tokens::access(answer->access_token.view(), answer->refresh_token.view(),
                                               std::move(scopes));
  auto credentials =
      tavik::session_credentials_from_auth(tavik::Auth::internal(answer->user_id, answer->uid, std::move(tokens)));
  if (!credentials) {
    co_return std::unexpected(web_login_error(base::Error("Failed to convert web login auth into credentials")));
  }
  co_return WebLoginResult{std::move(*credentials), std::move(payload->key_password)};
}

bool has_no_kivo_entry(const SessionStoreState& state) {
  std::optional<tavik::Auth> auth = stored_session(state);
  if (!auth || auth->is_none()) return false;
  return !carries_kivo_scope(auth);
}

boost::asio::awaitable<base::Result<AuthenticateResult>> authenticate(tavik::Client client,
                                                                     std::shared_ptr<SharedSessionStore> store,
                                                                     std::shared_ptr<ClientFeatures> features,
                                                                     LoginContext context, LoginSleep sleep) {
  AuthEventHandler& handler = *context.event_handler;
  auto whole = co_await has_whole_session(client, *features);
  if (!whole) co_return std::unexpected(std::move(whole.error()));
  if (*whole) {
    auto warned = co_await handler.on_warning("Client is already authenticated. Log out if you want to log in again");
    if (!warned) co_return std::unexpected(std::move(warned.error()));
    co_return base::fail("Already authenticated");
  }
  store->set_account_type(AccountType::User);

  auto temporary = co_await tavik::new_session(client, tavik::SessionKey{});
  if (!temporary) co_return base::fail(std::move(temporary.error()).context("Error creating session"));
  tavik::Env env = store->copy().env;
  auto web = co_await perform_web_login(*temporary, std::move(env), context.app_name, context.event_handler,
                                        std::move(sleep));
  if (!web) co_return std::unexpected(std::move(web.error()));
  // The service's session is this login's from here: it stays in memory
  // until the caller has stored every file it needs.
  hold_session_writes(store->copy());
  // The temporary session's credentials end here: the web login gave their own.
  (void)co_await tavik::Session::remove_session_auth(*temporary);

  auto stored = co_await tavik::new_session_with_credentials(client, tavik::SessionKey{}, web->credentials);
  if (!stored) co_return base::fail(std::move(stored.error()).context("Error storing web login session"));

  std::shared_ptr<KivoClient> kivo_client =
      new_kivo_client(ApiClient{tavik::session_client(client)}, features, AccountType::User, context.sdk, load_pat_key);
  if (has_no_kivo_entry(store->copy())) {
    LOG_INFO(kAuthTarget, "Account needs Kivo extra password");
    auto session = co_await current_session(*kivo_client);
    if (!session) co_return std::unexpected(std::move(session.error()));
    auto extra = co_await run_extra_password_flow(std::move(*session), context.event_handler,
                                                  context.credential_provider);
    if (!extra) co_return std::unexpected(std::move(extra.error()));
  }

  auto account = co_await info::get_account_info(*kivo_client);
  if (!account) co_return base::fail(std::move(account.error()).context("Error getting info"));
  auto told = co_await handler.on_login_performed(fmt::format("Login performed by {}", account->user.email));
  if (!told) co_return std::unexpected(std::move(told.error()));
  co_return AuthenticateResult{std::move(kivo_client), web->key_password.clone()};
}

}  // namespace kivo::auth
