/*
 * Turns one decoded agent request into one encoded answer, with the key store as the state behind
 * it. `handle` parses the message, picks the handler by the type the parsed variant holds, and
 * encodes the handler's result. Handlers report failures as errors whose text ends in the log or
 * is dropped, since the client gets only a status. Those that change or use keys ask the store
 * whether it is locked before anything else, and listing and signing also drop expired identities
 * before they look at what is left.
 */
#include "commands/ssh_agent/agent_session.h"

#include <fmt/format.h>

#include "base/error_text.h"
#include "base/log.h"
#include "base/try_void.h"

namespace kivo::cli::ssh_agent {

namespace {

constexpr const char* kLog = "kivo_cli::commands::ssh_agent::agent";
namespace agent = ssh::agent;

// The bare error for requests turned down by a rule. The reason is logged by the caller
// beforehand, because `handle` reduces the error to a failure status.
base::Result<void> refused() { return base::fail("refused"); }

}  // namespace

// Each branch returns, so a request reaches one handler at most. `request` lives in this
// coroutine's frame, which keeps the references given to `sign`, `remove_identity` and the others
// valid while they are awaited.
boost::asio::awaitable<base::Bytes> AgentSession::handle(std::span<const std::uint8_t> message) {
  auto request = agent::parse_request(message);
  if (!request) {
    LOG_WARN(kLog, "Invalid agent request: {}", base::format_with_causes(request.error()));
    co_return agent::encode_status(false);
  }
  // Listing has no failure answer: a locked store gives an empty list, which is encoded like any
  // other.
  if (std::holds_alternative<agent::RequestIdentities>(*request)) {
    co_return agent::encode_identities_answer(co_await request_identities());
  }
  if (auto* sign_request = std::get_if<agent::SignRequest>(&*request)) {
    auto signature = co_await sign(*sign_request);
    if (!signature) co_return agent::encode_status(false);
    co_return agent::encode_sign_response(signature->blob());
  }
  // The pointer is to a mutable request so that the key material can be moved into the handler,
  // which takes it by value. `add` must not be read after this.
  if (auto* add = std::get_if<agent::AddIdentity>(&*request)) {
    auto done = co_await add_identity(std::move(*add));
    co_return agent::encode_status(done.has_value());
  }
  if (auto* remove = std::get_if<agent::RemoveIdentity>(&*request)) {
    auto done = co_await remove_identity(*remove);
    co_return agent::encode_status(done.has_value());
  }
  if (std::holds_alternative<agent::RemoveAllIdentities>(*request)) {
    auto done = co_await remove_all_identities();
    co_return agent::encode_status(done.has_value());
  }
  if (auto* smartcard = std::get_if<agent::AddSmartcardKey>(&*request)) {
    if (smartcard->constrained) {
      LOG_INFO(kLog, "Refusing to add constrained smartcard key: not supported by this agent");
    } else {
      LOG_INFO(kLog, "Refusing to add smartcard key: not supported by this agent");
    }
    co_return agent::encode_status(false);
  }
  if (auto* lock_request = std::get_if<agent::Lock>(&*request)) {
    auto done = co_await lock(lock_request->passphrase);
    co_return agent::encode_status(done.has_value());
  }
  if (auto* unlock_request = std::get_if<agent::Unlock>(&*request)) {
    auto done = co_await unlock(unlock_request->passphrase);
    co_return agent::encode_status(done.has_value());
  }
  // An extension that succeeds supplies its whole answer body, so it is passed on as it is instead
  // of being turned into a status.
  if (auto* ext = std::get_if<agent::Extension>(&*request)) {
    auto answer = co_await extension(*ext);
    if (!answer) co_return agent::encode_status(false);
    co_return std::move(*answer);
  }
  co_return agent::encode_status(false);  // Unsupported
}

// `action` only completes the log line, as in "Refusing adding an identity: agent is locked".
// Callers wrap the call in `KIVO_CO_TRY_VOID`, so a failure here ends them before they touch the
// store.
boost::asio::awaitable<base::Result<void>> AgentSession::refuse_if_locked(std::string_view action) {
  const bool locked = co_await store_.is_locked();
  if (locked) {
    LOG_WARN(kLog, "Refusing {}: agent is locked", action);
    co_return refused();
  }
  co_return base::Result<void>{};
}

boost::asio::awaitable<std::vector<agent::IdentityEntry>> AgentSession::request_identities() {
  LOG_DEBUG(kLog, "List identities request");
  const bool locked = co_await store_.is_locked();
  if (locked) {
    LOG_INFO(kLog, "Returning empty identity list: agent is locked");
    co_return std::vector<agent::IdentityEntry>{};
  }
  // Purged before listing, so that a client is not offered a key whose lifetime has already run
  // out.
  const std::size_t expired = co_await store_.remove_expired();
  if (expired > 0) LOG_INFO(kLog, "Removed expired identities");
  co_return co_await store_.list_identities();
}

boost::asio::awaitable<base::Result<ssh::Signature>> AgentSession::sign(const agent::SignRequest& request) {
  const bool locked = co_await store_.is_locked();
  if (locked) {
    LOG_WARN(kLog, "Refusing to sign: agent is locked");
    co_return base::fail("agent is locked");
  }
  const std::size_t expired = co_await store_.remove_expired();
  if (expired > 0) LOG_INFO(kLog, "Removed expired identities");
  const auto& key_data = request.key.key.blob;
  const std::string fingerprint = ssh::sha256_fingerprint(key_data);
  LOG_DEBUG(kLog, "Sign request for public key: {}", fingerprint);
  // The level is tested first so that the store is asked for its summaries only when they will be
  // printed.
  if (base::log::enabled(base::log::Level::Debug, kLog)) {
    auto summaries = co_await store_.summaries();
    LOG_DEBUG(kLog, "Available identities: {}", summaries.size());
    for (std::size_t i = 0; i < summaries.size(); ++i) {
      LOG_DEBUG(kLog, "  Identity {}: {} - {}", i, summaries[i].comment, summaries[i].fingerprint);
    }
  }
  auto identity = co_await store_.find_identity(key_data);
  if (!identity) {
    LOG_ERROR(kLog, "Failed to find identity for requested public key");
    co_return base::fail("Failed to create signature: identity not found");
  }
  // Checked again after the purge above: the awaits in between take time, and a lifetime can end
  // during them. An expiry equal to the current time counts as expired; an identity without one
  // passes.
  if (identity->expires_at && *identity->expires_at <= Clock::now()) {
    LOG_WARN(kLog, "Refusing to sign with identity {} (fingerprint {}): lifetime constraint expired", identity->comment,
             fingerprint);
    co_return base::fail("lifetime constraint expired");
  }
  LOG_DEBUG(kLog, "Found matching identity: {}", identity->comment);
  // The private key is unmasked only here, once the lock, lookup and expiry checks have passed,
  // and the result is local to this call.
  auto key = unmask_private_key(*identity);
  if (!key) {
    LOG_ERROR(kLog, "Failed to decrypt private key: {}", base::format_with_causes(key.error()));
    co_return base::fail(fmt::format("Failed to decrypt private key: {}", key.error().message()));
  }
  co_return ssh::sign_data(*key, request.data, request.flags);
}

// Shared end of both add paths. A request with a certificate goes to `attach_certificate` and
// succeeds even if no stored key matches it; otherwise `request.key` must be set, as it is
// dereferenced to build the identity.
boost::asio::awaitable<base::Result<void>> AgentSession::store_identity(agent::AddIdentity request,
                                                                        std::optional<Clock::time_point> expires_at) {
  if (request.certificate) {
    const ssh::Certificate& certificate = *request.certificate;
    LOG_INFO(kLog, "Adding certificate: [key_id={}] [certificate comment={}] [comment={}] [algorithm={}]",
             certificate.key_id, certificate.key.comment, request.comment, request.algorithm);
    // Copied because `certificate` refers into the request, whose certificate is moved away on the
    // next line while the id is still needed for the log.
    const std::string key_id = certificate.key_id;
    auto owner = co_await store_.attach_certificate(std::move(*request.certificate));
    if (owner) {
      LOG_INFO(kLog, "Certificate {} associated with existing key {}", key_id, *owner);
    } else {
      LOG_WARN(kLog, "Certificate added but no matching key found (key needs to be added after certificate)");
    }
    co_return base::Result<void>{};
  }
  auto identity = new_stored_identity(*request.key, request.comment, std::nullopt, expires_at);
  if (!identity) {
    // The message is copied before the error is moved from, as it becomes part of the context
    // added to that same error.
    const std::string why = identity.error().message();
    co_return base::fail(std::move(identity.error()).context(fmt::format("Failed to create identity: {}", why)));
  }
  co_await store_.add_client_identity(std::move(*identity));
  co_return base::Result<void>{};
}

// Constraints are all checked before `store_identity` runs, so a refused one leaves the store
// unchanged, even when an acceptable lifetime came before it.
boost::asio::awaitable<base::Result<void>> AgentSession::add_identity(agent::AddIdentity request) {
  if (!request.constrained) {
    KIVO_CO_TRY_VOID(co_await refuse_if_locked("adding an identity"));
    co_return co_await store_identity(std::move(request), std::nullopt);
  }
  KIVO_CO_TRY_VOID(co_await refuse_if_locked("adding a constrained identity"));
  LOG_INFO(kLog, "Adding identity with constraints: {}", agent::describe_constraints(request.constraints));
  std::optional<Clock::time_point> expires_at;
  for (const auto& constraint : request.constraints) {
    switch (constraint.kind) {
      case agent::Constraint::Kind::Lifetime:
        // Both ends are accepted: 1 and 2592000 seconds pass, 0 and 2592001 are refused.
        if (constraint.seconds < 1 || constraint.seconds > kMaxLifetimeSeconds) {
          LOG_WARN(kLog, "Rejecting key with lifetime constraint of {}s (accepted range is 1-{}s)", constraint.seconds,
                   kMaxLifetimeSeconds);
          co_return refused();
        }
        // Turned into a point in time on the same `Clock` that `sign` compares with. If several
        // lifetimes are given, each must be in range and the last one counts.
        expires_at = Clock::now() + std::chrono::seconds(constraint.seconds);
        break;
      // Refused instead of ignored: storing the key would let it sign without the confirmation its
      // owner asked for.
      case agent::Constraint::Kind::Confirm:
        LOG_WARN(kLog, "Rejecting key with confirmation constraint (not supported by this agent)");
        co_return refused();
      case agent::Constraint::Kind::Extension:
        if (constraint.name == agent::kRestrictDestination) {
          LOG_WARN(kLog, "Rejecting key with destination restriction constraint (not supported by this agent)");
        } else {
          LOG_WARN(kLog, "Rejecting key with unknown constraint extension: {}", constraint.name);
        }
        co_return refused();
    }
  }
  co_return co_await store_identity(std::move(request), expires_at);
}

boost::asio::awaitable<base::Result<void>> AgentSession::remove_identity(const agent::RemoveIdentity& request) {
  KIVO_CO_TRY_VOID(co_await refuse_if_locked("removing an identity"));
  LOG_INFO(kLog, "Received a remove_identity request for pubkey: {}", ssh::sha256_fingerprint(request.key.key.blob));
  co_return co_await store_.remove_identity(request.key.key.blob, true);
}

boost::asio::awaitable<base::Result<void>> AgentSession::remove_all_identities() {
  KIVO_CO_TRY_VOID(co_await refuse_if_locked("removing all identities"));
  LOG_INFO(kLog, "Received a remove_all_identities request");
  // All of them, as the protocol describes the request; vault keys come
  // back on the next start or account event.
  co_await store_.remove_all_identities();
  co_return base::Result<void>{};
}

// No lock check here, so what happens when the store is already locked is decided by
// `lock_storage`.
boost::asio::awaitable<base::Result<void>> AgentSession::lock(const base::SecretString& passphrase) {
  LOG_INFO(kLog, "Agent locked (identity listing and signing disabled until unlock)");
  co_return co_await store_.lock_storage(passphrase);
}

// Must not go through `refuse_if_locked`, which would fail in the very state this request is meant
// to end. The store checks the passphrase, and a failure returns before the success is logged.
boost::asio::awaitable<base::Result<void>> AgentSession::unlock(const base::SecretString& passphrase) {
  KIVO_CO_TRY_VOID(co_await store_.unlock_storage(passphrase));
  LOG_INFO(kLog, "Agent unlocked");
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<base::Bytes>> AgentSession::extension(const agent::Extension& request) {
  KIVO_CO_TRY_VOID(co_await refuse_if_locked("processing an extension"));
  LOG_INFO(kLog, "Extension request: {}", request.name);
  // The signature is verified with the host key over the session id. The answer is a plain success
  // status, and nothing about the binding is stored here, so later requests are handled as before.
  if (request.name == agent::kSessionBind) {
    auto bind = agent::parse_session_bind(request.body);
    if (!bind) co_return std::unexpected(std::move(bind.error()));
    auto verified = ssh::verify_signature(bind->host_key, bind->session_id, bind->signature);
    if (!verified) co_return std::unexpected(std::move(verified.error()));
    LOG_INFO(kLog, "Session binding verified successfully");
    co_return agent::encode_status(true);
  }
  if (request.name == agent::kSessionUnbind) {
    LOG_INFO(kLog, "Refusing {}: session bindings are not tracked", agent::kSessionUnbind);
    co_return base::fail("refused");
  }
  if (request.name == "query") {
    // Names the extensions this method answers with success. Keep it in step with the branches
    // here when one is added or removed; unbind is left out because it is refused.
    co_return agent::encode_query_response({"query", agent::kSessionBind});
  }
  LOG_INFO(kLog, "Unsupported extension: {}", request.name);
  co_return base::fail("unsupported extension");
}

}  // namespace kivo::cli::ssh_agent
