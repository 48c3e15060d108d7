// The SSH agent protocol (the OpenSSH agent-protocol document, PROTOCOL.agent):
// messages between SSH clients and an agent over a stream socket.
//
// Every message is framed as a 32-bit big-endian length followed by that
// many bytes, the first of which is the message type. Requests and answers:
//
//   11 REQUEST_IDENTITIES                -> 12 IDENTITIES_ANSWER: uint32 n, n x (string key blob, string comment)
//   13 SIGN_REQUEST: string key blob, string data, uint32 flags -> 14 SIGN_RESPONSE: string signature blob
//   17 ADD_IDENTITY: string type, private fields, string comment
//   25 ADD_ID_CONSTRAINED: the same, then constraints:
//        byte 1 (lifetime) uint32 seconds | byte 2 (confirm) | byte 255 (extension) string name, body...
//   18 REMOVE_IDENTITY: string key blob      19 REMOVE_ALL_IDENTITIES
//   20/26 ADD_SMARTCARD_KEY[_CONSTRAINED]    21 REMOVE_SMARTCARD_KEY
//   22 LOCK / 23 UNLOCK: string passphrase
//   27 EXTENSION: string name, then the extension's own bytes -> 29 EXTENSION_RESPONSE
//   answers without a body: 5 FAILURE, 6 SUCCESS
//
// An extension constraint's body is not length-prefixed: for the only one
// clients send, "restrict-destination-v00@openssh.com", it is one string,
// and any other name is refused anyway, so the body is taken as a string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "base/secret.h"
#include "kivo/ssh/key.h"

namespace kivo::ssh::agent {

inline constexpr std::uint8_t kFailure = 5;
inline constexpr std::uint8_t kSuccess = 6;
inline constexpr std::uint8_t kRequestIdentities = 11;
inline constexpr std::uint8_t kIdentitiesAnswer = 12;
inline constexpr std::uint8_t kSignRequest = 13;
inline constexpr std::uint8_t kSignResponse = 14;
inline constexpr std::uint8_t kAddIdentity = 17;
inline constexpr std::uint8_t kRemoveIdentity = 18;
inline constexpr std::uint8_t kRemoveAllIdentities = 19;
inline constexpr std::uint8_t kAddSmartcardKey = 20;
inline constexpr std::uint8_t kRemoveSmartcardKey = 21;
inline constexpr std::uint8_t kLock = 22;
inline constexpr std::uint8_t kUnlock = 23;
inline constexpr std::uint8_t kAddIdConstrained = 25;
inline constexpr std::uint8_t kAddSmartcardKeyConstrained = 26;
inline constexpr std::uint8_t kExtension = 27;
inline constexpr std::uint8_t kExtensionResponse = 29;

inline constexpr std::uint8_t kConstrainLifetime = 1;
inline constexpr std::uint8_t kConstrainConfirm = 2;
inline constexpr std::uint8_t kConstrainExtension = 255;

// The longest message body a peer may send; a longer frame closes the
// connection.
inline constexpr std::size_t kMaxMessageSize = 256 * 1024;

inline constexpr std::string_view kSessionBind = "session-bind@openssh.com";
inline constexpr std::string_view kSessionUnbind = "session-unbind@openssh.com";
inline constexpr std::string_view kRestrictDestination = "restrict-destination-v00@openssh.com";

// A key named in a request: a public key, or a certificate with the key it
// certifies. `key` is the key to match either way.
struct RequestKey {
  PublicKey key;
  std::optional<Certificate> certificate;
};

struct Constraint {
  enum class Kind { Lifetime, Confirm, Extension };
  Kind kind = Kind::Lifetime;
  std::uint32_t seconds = 0;  // Lifetime
  std::string name;           // Extension
  base::Bytes body;           // Extension
};

// The constraint list in a multi-line diagnostic form.
std::string describe_constraints(const std::vector<Constraint>& constraints);

struct RequestIdentities {};
struct SignRequest {
  RequestKey key;
  base::Bytes data;
  std::uint32_t flags = 0;
};
struct AddIdentity {
  std::optional<KeyPair> key;              // a plain key ...
  std::optional<Certificate> certificate;  // ... or a certificate with its private part
  std::string algorithm;                   // the type name the request gave
  std::string comment;
  bool constrained = false;
  std::vector<Constraint> constraints;
};
struct RemoveIdentity {
  RequestKey key;
};
struct RemoveAllIdentities {};
struct AddSmartcardKey {
  bool constrained = false;
};
struct Lock {
  base::SecretString passphrase;
};
struct Unlock {
  base::SecretString passphrase;
};
struct Extension {
  std::string name;
  base::Bytes body;  // everything after the name
};
// REMOVE_SMARTCARD_KEY and every type without a handler.
struct Unsupported {
  std::uint8_t type = 0;
};

using Request = std::variant<RequestIdentities, SignRequest, AddIdentity, RemoveIdentity, RemoveAllIdentities,
                             AddSmartcardKey, Lock, Unlock, Extension, Unsupported>;

// Decodes one message body (type byte first). Malformed bodies, bytes left
// over and key types this program cannot read fail; an unknown type is
// `Unsupported`, not a failure.
base::Result<Request> parse_request(std::span<const std::uint8_t> message);

// The `session-bind` extension's body: host key blob, session identifier,
// signature blob over the identifier, forwarding flag.
struct SessionBind {
  base::Bytes host_key;
  base::Bytes session_id;
  base::Bytes signature;
  bool forwarding = false;
};
base::Result<SessionBind> parse_session_bind(std::span<const std::uint8_t> body);

// One entry of an identity list.
struct IdentityEntry {
  base::Bytes key_blob;
  std::string comment;
};

// Answer bodies (type byte first; `frame` adds the length).
base::Bytes encode_status(bool success);
base::Bytes encode_identities_answer(const std::vector<IdentityEntry>& identities);
base::Bytes encode_sign_response(std::span<const std::uint8_t> signature_blob);
base::Bytes encode_extension_response(std::span<const std::uint8_t> body);
// The "query" extension's answer body: its name, then the supported names.
base::Bytes encode_query_response(const std::vector<std::string_view>& names);

// The client side, for talking to another agent.
base::Bytes encode_request_identities();
base::SecretBytes encode_add_identity(const KeyPair& key);
base::Result<std::vector<IdentityEntry>> parse_identities_answer(std::span<const std::uint8_t> message);

// The 4-byte length and the message.
base::SecretBytes frame(std::span<const std::uint8_t> message);

}  // namespace kivo::ssh::agent
