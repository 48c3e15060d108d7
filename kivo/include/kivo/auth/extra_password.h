// The extra password: an account can guard the password manager's data with
// a second password. A session of such an account gets the product scope
// only after the client has proved, by SRP, that it knows that password; the
// password itself never leaves the client.
//
// The service hands out the SRP parameters with a modulus that it has
// cleartext-signed with its modulus key; the client checks that signature
// against the key built into it before it computes anything. At most three
// passwords are tried; after the third wrong one the session is logged out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/result.h"
#include "base/secret.h"
#include "kivo/api/session.h"
#include "kivo/host/auth_interfaces.h"
#include "ostrel/srp/srp.h"
#include "tavik/sessions/session.h"

namespace kivo::auth {

inline constexpr int kExtraPasswordAttempts = 3;
inline constexpr std::chrono::seconds kExtraPasswordRefreshLimit{30};
inline constexpr std::uint8_t kMaxSrpVersion = 4;

// The armored public key that signs the service's SRP moduli (a setting of
// the build).
std::string_view srp_modulus_key();

// The signed text of an armored cleartext-signed message whose signature
// verifies with `public_key` (armored).
std::expected<std::string, ostrel::srp::ModulusVerificationError> verify_signed_message(
    std::string_view message, std::string_view public_key);

// Everything the SRP computation takes, checked: the modulus is a signed,
// 256-byte safe prime, the salt 10 bytes, the server ephemeral 256 bytes.
struct SrpClient {
  std::uint8_t version = 0;
  base::SecretString password;
  base::Bytes salt;
  base::Bytes modulus;
  base::Bytes server_ephemeral;

  // A, M1 and the expected M2 for a fresh random client secret.
  base::Result<ostrel::srp::SrpProofs> generate_proofs() const;
};

// The failures carry an `ostrel::srp::SrpError` payload.
base::Result<SrpClient> prepare_srp_client(std::uint8_t version, std::string_view password, std::string_view salt,
                                           std::string_view signed_modulus, std::string_view server_ephemeral,
                                           std::string_view modulus_key = srp_modulus_key());

// A version above 4 is refused before anything else is looked at.
base::Result<ostrel::srp::SrpProofs> generate_extra_password_proofs(
    std::string_view password, const api::ExtraPasswordSrpInfo& info,
    std::string_view modulus_key = srp_modulus_key());

// The stage itself, over the freshly stored session. On success the
// session's tokens have been refreshed so that they carry the product scope.
boost::asio::awaitable<base::Result<void>> run_extra_password_flow(tavik::Session session,
                                                                   std::shared_ptr<AuthEventHandler> handler,
                                                                   std::shared_ptr<CredentialProvider> credentials);

}  // namespace kivo::auth
