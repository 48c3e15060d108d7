#include "kivo/auth/extra_password.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/error_text.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "kivo_login_config.h"
#include "ostrel/openpgp/armor.h"
#include "ostrel/openpgp/key.h"
#include "ostrel/openpgp/profile.h"
#include "ostrel/openpgp/verify.h"
#include "tavik/client/request.h"
#include "tavik/common/auth_layer.h"

namespace kivo::auth {

namespace {

namespace op = ostrel::openpgp;
namespace srp = ostrel::srp;

constexpr const char* kTarget = "kivo::auth::extra_password";

base::Result<base::Bytes> decode_parameter(std::string_view text) {
  auto bytes = base::base64_decode(text);
  if (!bytes) return base::fail(srp::srp_error(srp::SrpErrorKind::Base64Decode, bytes.error().message()));
  return bytes;
}

// One step's failure as the stage reports it: its message and causes in one
// line.
base::Error step_error(const base::Error& error) {
  return base::Error(fmt::format("Error in extra password flow: {}", base::format_with_causes(error)));
}

// What one password attempt came to.
enum class Attempt { Accepted, Rejected };

boost::asio::awaitable<base::Result<Attempt>> try_password(const tavik::Session& session,
                                                                             const base::SecretString& password) {
  auto info_sent = co_await session.send(tavik::new_request(tavik::Method::Get, "kivo/v1/user/srp/info"));
  if (!info_sent) {
    co_return base::fail(std::move(info_sent.error()).context("Error requesting SRP info for extra password"));
  }
  if (info_sent->status != 200) {
    co_return base::fail(fmt::format("Invalid status code received: {}", info_sent->status));
  }
  auto info = base::json::from_json<api::ExtraPasswordSrpResponse>(info_sent->body);
  if (!info) co_return base::fail(std::move(info.error()).context("Error decoding SRP info"));

  auto proofs = generate_extra_password_proofs(password.view(), info->srp_data);
  if (!proofs) co_return base::fail(std::move(proofs.error()).context("Error generating client proof"));
  api::ExtraPasswordSrpAuthRequest body{proofs->client_ephemeral_base64(), proofs->client_proof_base64(),
                                        info->srp_data.srp_session_id};
  tavik::HttpReq req = tavik::set_json_body(tavik::new_request(tavik::Method::Post, "kivo/v1/user/srp/auth"), body);
  auto sent = co_await session.send(std::move(req));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error sending SRP proofs"));
  if (sent->status == 200) co_return Attempt::Accepted;
  if (sent->status == 400) co_return Attempt::Rejected;
  co_return base::fail(fmt::format("Invalid status code received: {}", sent->status));
}

// A forced renewal, so that the stored tokens carry the new scope.
boost::asio::awaitable<base::Result<void>> refresh_tokens(const tavik::Session& session) {
  tavik::Auth auth = co_await session.read_session_auth();
  if (auth.tokens() == nullptr) co_return base::fail(base::Error("the session holds no tokens").context("Error refreshing session"));
  const auto& client = session.client();
  tavik::CallerTimer timer(std::chrono::steady_clock::now() + kExtraPasswordRefreshLimit);
  auto refreshed = co_await tavik::refresh_session(client->store, session.key(), client->auth, timer);
  if (!refreshed) co_return base::fail(std::move(refreshed.error()).context("Error refreshing session"));
  if (timer.fired()) co_return base::fail(tavik::send_timeout_error().context("Error refreshing session"));
  co_return base::Result<void>{};
}

}  // namespace

std::string_view srp_modulus_key() { return config::kSrpModulusKey; }

std::expected<std::string, srp::ModulusVerificationError> verify_signed_message(std::string_view message,
                                                                               std::string_view public_key) {
  using Kind = srp::ModulusVerificationErrorKind;
  auto key = op::import_public_key(base::as_bytes(public_key), op::DataEncoding::Armored);
  if (!key) return std::unexpected(srp::ModulusVerificationError{Kind::KeyImport, key.error().to_error().message()});
  op::Verifier verifier(op::shared_default_profile());
  verifier.verification_keys.push_back(&*key);
  auto checked = op::verify_cleartext(verifier, message);
  if (!checked) return std::unexpected(srp::ModulusVerificationError{Kind::CleartextParse, checked.error().text()});
  if (!checked->result.ok()) {
    return std::unexpected(srp::ModulusVerificationError{Kind::SignatureVerification, checked->result.message});
  }
  if (!base::is_valid_utf8(checked->text)) {
    return std::unexpected(srp::ModulusVerificationError{Kind::CleartextParse, "invalid utf-8 sequence"});
  }
  return std::move(checked->text);
}

base::Result<ostrel::srp::SrpProofs> SrpClient::generate_proofs() const {
  return srp::generate_srp_proofs(version, std::string_view(), password.view(), modulus, salt, server_ephemeral);
}

base::Result<SrpClient> prepare_srp_client(std::uint8_t version, std::string_view password, std::string_view salt,
                                           std::string_view signed_modulus, std::string_view server_ephemeral,
                                           std::string_view modulus_key) {
  auto text = verify_signed_message(signed_modulus, modulus_key);
  if (!text) return base::fail(srp::srp_modulus_error(std::move(text.error())));
  auto modulus = decode_parameter(base::trim_ascii_white_space(*text));
  if (!modulus) return std::unexpected(std::move(modulus.error()));
  if (modulus->size() != srp::kSrpLen) {
    return base::fail(srp::srp_error(srp::SrpErrorKind::InvalidModulus, "length does not match"));
  }
  auto salt_bytes = decode_parameter(salt);
  if (!salt_bytes) return std::unexpected(std::move(salt_bytes.error()));
  if (salt_bytes->size() != 10) return base::fail(srp::srp_error(srp::SrpErrorKind::InvalidSalt, "wrong size"));
  auto ephemeral = decode_parameter(server_ephemeral);
  if (!ephemeral) return std::unexpected(std::move(ephemeral.error()));
  if (ephemeral->size() != srp::kSrpLen) return base::fail(srp::srp_error(srp::SrpErrorKind::InvalidServerEphemeral));
  // The group checks (odd safe prime of full size); the generator and the
  // user-name rules are checked again when the proofs are computed.
  auto group = srp::check_srp_modulus(*modulus);
  if (!group) return std::unexpected(std::move(group.error()));
  return SrpClient{version, base::SecretString(password), std::move(*salt_bytes), std::move(*modulus),
                   std::move(*ephemeral)};
}

base::Result<ostrel::srp::SrpProofs> generate_extra_password_proofs(std::string_view password,
                                                                    const api::ExtraPasswordSrpInfo& info,
                                                                    std::string_view modulus_key) {
  if (info.version > kMaxSrpVersion) return base::fail(srp::srp_error(srp::SrpErrorKind::UnsupportedVersion));
  auto client = prepare_srp_client(info.version, password, info.srp_salt, info.modulus, info.server_ephemeral,
                                   modulus_key);
  if (!client) return std::unexpected(std::move(client.error()));
  return client->generate_proofs();
}

boost::asio::awaitable<base::Result<void>> run_extra_password_flow(tavik::Session session,
                                                                   std::shared_ptr<AuthEventHandler> handler,
                                                                   std::shared_ptr<CredentialProvider> credentials) {
  auto told = co_await handler->on_extra_password_required();
  if (!told) co_return std::unexpected(std::move(told.error()));
  int attempts_left = kExtraPasswordAttempts;
  for (;;) {
    auto password = co_await credentials->get_extra_password();
    if (!password) co_return std::unexpected(std::move(password.error()));
    auto attempt = co_await try_password(session, *password);
    if (!attempt) co_return base::fail(step_error(attempt.error()));
    if (*attempt == Attempt::Accepted) break;

    auto warned = co_await handler->on_warning("Incorrect extra password");
    if (!warned) co_return std::unexpected(std::move(warned.error()));
    if (--attempts_left > 0) continue;
    auto reported = co_await handler->on_error("Too many incorrect extra password attempts");
    if (!reported) co_return std::unexpected(std::move(reported.error()));
    LOG_INFO(kTarget, "Too many incorrect extra passwords, logging the session out");
    co_await session.delete_session();
    co_return base::fail("Error in extra password flow");
  }

  auto refreshed = co_await refresh_tokens(session);
  if (!refreshed) co_return base::fail(step_error(refreshed.error()));
  auto ping = co_await session.send(tavik::new_request(tavik::Method::Get, "tests/ping"));
  if (!ping) co_return base::fail(std::move(ping.error()).context("Error initializing session"));
  co_return base::Result<void>{};
}

}  // namespace kivo::auth
