#include "kivo/ssh/agent_protocol.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "kivo/ssh/wire.h"

namespace kivo::ssh::agent {

namespace {

base::Bytes to_bytes(std::span<const std::uint8_t> s) { return base::Bytes(s.begin(), s.end()); }

base::Result<RequestKey> read_request_key(WireReader& in) {
  auto blob = in.read_string();
  if (!blob) return base::fail("truncated key blob");
  WireReader peek(*blob);
  auto algorithm = peek.read_text();
  if (!algorithm) return base::fail("key blob without type");
  if (is_certificate_algorithm(*algorithm)) {
    auto certificate = read_certificate_blob(*blob);
    if (!certificate) return std::unexpected(std::move(certificate.error()));
    PublicKey key = certificate->key;
    return RequestKey{std::move(key), std::move(*certificate)};
  }
  auto key = read_public_key_blob(*blob);
  if (!key) return std::unexpected(std::move(key.error()));
  return RequestKey{std::move(*key), std::nullopt};
}

base::Result<std::vector<Constraint>> read_constraints(WireReader& in) {
  std::vector<Constraint> out;
  while (!in.empty()) {
    auto type = in.read_u8();
    if (!type) return base::fail("truncated constraint");
    Constraint c;
    switch (*type) {
      case kConstrainLifetime: {
        auto seconds = in.read_u32();
        if (!seconds) return base::fail("truncated lifetime constraint");
        c.kind = Constraint::Kind::Lifetime;
        c.seconds = *seconds;
        break;
      }
      case kConstrainConfirm:
        c.kind = Constraint::Kind::Confirm;
        break;
      case kConstrainExtension: {
        auto name = in.read_text();
        auto body = in.read_string();
        if (!name || !body) return base::fail("truncated extension constraint");
        c.kind = Constraint::Kind::Extension;
        c.name = std::string(*name);
        c.body = to_bytes(*body);
        break;
      }
      default:
        return base::fail(fmt::format("unknown constraint type {}", *type));
    }
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<AddIdentity> read_add_identity(WireReader& in, bool constrained) {
  AddIdentity add;
  add.constrained = constrained;
  WireReader peek = in;
  auto algorithm = peek.read_text();
  if (!algorithm) return base::fail("key without type");
  add.algorithm = std::string(*algorithm);
  if (is_certificate_algorithm(*algorithm)) {
    (void)in.read_text();
    auto certificate = read_certificate_private_fields(*algorithm, in);
    if (!certificate) return std::unexpected(std::move(certificate.error()));
    auto comment = in.read_text();
    if (!comment) return base::fail("certificate without comment");
    add.certificate = std::move(*certificate);
    add.comment = std::string(*comment);
  } else {
    auto key = read_key_pair(in);
    if (!key) return std::unexpected(std::move(key.error()));
    add.comment = key->comment();
    add.key = std::move(*key);
  }
  if (constrained) {
    auto constraints = read_constraints(in);
    if (!constraints) return std::unexpected(std::move(constraints.error()));
    add.constraints = std::move(*constraints);
  }
  return add;
}

base::Result<base::SecretString> read_passphrase(WireReader& in) {
  auto passphrase = in.read_string();
  if (!passphrase) return base::fail("truncated passphrase");
  return base::SecretString(base::as_text(*passphrase));
}

base::Result<Request> read_body(std::uint8_t type, WireReader& in) {
  switch (type) {
    case kRequestIdentities:
      return RequestIdentities{};
    case kSignRequest: {
      auto key = read_request_key(in);
      if (!key) return std::unexpected(std::move(key.error()));
      auto data = in.read_string();
      auto flags = in.read_u32();
      if (!data || !flags) return base::fail("truncated sign request");
      return SignRequest{std::move(*key), to_bytes(*data), *flags};
    }
    case kAddIdentity:
    case kAddIdConstrained: {
      auto add = read_add_identity(in, type == kAddIdConstrained);
      if (!add) return std::unexpected(std::move(add.error()));
      return std::move(*add);
    }
    case kRemoveIdentity: {
      auto key = read_request_key(in);
      if (!key) return std::unexpected(std::move(key.error()));
      return RemoveIdentity{std::move(*key)};
    }
    case kRemoveAllIdentities:
      return RemoveAllIdentities{};
    case kAddSmartcardKey:
    case kAddSmartcardKeyConstrained:
      // Refused whatever the body holds.
      (void)in.read_bytes(in.remaining());
      return AddSmartcardKey{type == kAddSmartcardKeyConstrained};
    case kLock:
    case kUnlock: {
      auto passphrase = read_passphrase(in);
      if (!passphrase) return std::unexpected(std::move(passphrase.error()));
      if (type == kLock) return Lock{std::move(*passphrase)};
      return Unlock{std::move(*passphrase)};
    }
    case kExtension: {
      auto name = in.read_text();
      if (!name) return base::fail("truncated extension name");
      std::string extension_name(*name);
      auto body = in.read_bytes(in.remaining());
      return Extension{std::move(extension_name), to_bytes(*body)};
    }
    default:
      (void)in.read_bytes(in.remaining());
      return Unsupported{type};
  }
}

}  // namespace

std::string describe_constraints(const std::vector<Constraint>& constraints) {
  std::string out = "[\n";
  for (const auto& c : constraints) {
    switch (c.kind) {
      case Constraint::Kind::Lifetime:
        out += fmt::format("    Lifetime(\n        {},\n    ),\n", c.seconds);
        break;
      case Constraint::Kind::Confirm:
        out += "    Confirm,\n";
        break;
      case Constraint::Kind::Extension:
        out += fmt::format("    Extension(\n        {},\n    ),\n", base::json::debug_quote(c.name));
        break;
    }
  }
  out += "]";
  return out;
}

base::Result<Request> parse_request(std::span<const std::uint8_t> message) {
  WireReader in(message);
  auto type = in.read_u8();
  if (!type) return base::fail("empty agent message");
  auto request = read_body(*type, in);
  if (!request) return request;
  if (!in.empty()) return base::fail("bytes after the agent message");
  return request;
}

base::Result<SessionBind> parse_session_bind(std::span<const std::uint8_t> body) {
  WireReader in(body);
  auto host_key = in.read_string();
  auto session_id = in.read_string();
  auto signature = in.read_string();
  auto forwarding = in.read_u8();
  if (!host_key || !session_id || !signature || !forwarding || !in.empty()) {
    return base::fail("invalid session-bind request");
  }
  return SessionBind{to_bytes(*host_key), to_bytes(*session_id), to_bytes(*signature), *forwarding != 0};
}

base::Bytes encode_status(bool success) { return base::Bytes{success ? kSuccess : kFailure}; }

base::Bytes encode_identities_answer(const std::vector<IdentityEntry>& identities) {
  WireWriter w;
  w.write_u8(kIdentitiesAnswer);
  w.write_u32(static_cast<std::uint32_t>(identities.size()));
  for (const auto& identity : identities) {
    w.write_string(identity.key_blob);
    w.write_text(identity.comment);
  }
  return to_bytes(w.bytes());
}

base::Bytes encode_sign_response(std::span<const std::uint8_t> signature_blob) {
  WireWriter w;
  w.write_u8(kSignResponse);
  w.write_string(signature_blob);
  return to_bytes(w.bytes());
}

base::Bytes encode_extension_response(std::span<const std::uint8_t> body) {
  base::Bytes out(1 + body.size());
  out[0] = kExtensionResponse;
  std::copy(body.begin(), body.end(), out.begin() + 1);
  return out;
}

base::Bytes encode_query_response(const std::vector<std::string_view>& names) {
  WireWriter rest;
  for (auto name : names) rest.write_text(name);
  WireWriter w;
  w.write_text("query");
  w.write_string(rest.bytes());
  return encode_extension_response(w.bytes());
}

base::Bytes encode_request_identities() { return base::Bytes{kRequestIdentities}; }

base::SecretBytes encode_add_identity(const KeyPair& key) {
  WireWriter w;
  w.write_u8(kAddIdentity);
  write_key_pair(w, key);
  return std::move(w).take();
}

base::Result<std::vector<IdentityEntry>> parse_identities_answer(std::span<const std::uint8_t> message) {
  WireReader in(message);
  auto type = in.read_u8();
  if (!type || *type != kIdentitiesAnswer) return base::fail("unexpected answer to the identity request");
  auto count = in.read_u32();
  if (!count) return base::fail("truncated identity list");
  std::vector<IdentityEntry> out;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto blob = in.read_string();
    auto comment = in.read_text();
    if (!blob || !comment) return base::fail("truncated identity list");
    out.push_back({to_bytes(*blob), std::string(*comment)});
  }
  if (!in.empty()) return base::fail("bytes after the identity list");
  return out;
}

base::SecretBytes frame(std::span<const std::uint8_t> message) {
  WireWriter w;
  w.write_string(message);
  return std::move(w).take();
}

}  // namespace kivo::ssh::agent
