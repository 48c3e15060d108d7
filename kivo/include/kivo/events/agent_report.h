// Reports of what an agent session did, sent to the service's monitor so
// that the token's owner can review them.
//
// The service sees the vault, the item's identifier, the action code and the
// time. What the agent said and the names it touched travel sealed with the
// token's key (label "ostrel.kivo.payload"), as the standard base64 of the
// symmetric blob over an `ActionPayload` message (ostrel/kivo_types/content.h):
//
//   POST /kivo/v1/pat/monitor
//   {"Records":[{"VaultID":"...","ObjectID":"..." or null,"Action":31,"Payload":"..."}]}
//
// The answer must carry the code 1000. The monitor listing reads the same
// message back with the same key. Log target: `kivo::monitor`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/secret.h"
#include "kivo/api/token.h"
#include "kivo/client_fwd.h"
#include "kivo/permission/role.h"
#include "kivo/shares/share.h"

namespace kivo {

using api::PatMonitorAction;

// One report. The caller has checked the reason (non-blank, at most 300
// characters).
struct AgentActionReport {
  PatMonitorAction action = PatMonitorAction::Unknown;
  std::optional<base::SecretString> item_name;  // absent: "Unknown item"
  std::string share_id;
  base::SecretString reason;
  std::optional<std::string> object_id;  // the item; absent for vault actions
};

inline constexpr std::string_view kUnknownVault = "Unknown vault";
inline constexpr std::string_view kUnknownItem = "Unknown item";

// The sealed payload: `ActionPayload` with the reason, the vault name (else
// "Unknown vault") and the item name (else "Unknown item"), sealed with the
// token key under `Payload`, in standard base64. Errors: "Error serializing
// vault to proto"; "Error encrypting action payload" (the cipher's text is
// logged at error level).
base::Result<std::string> seal_action_payload(std::string_view reason, std::optional<std::string_view> vault_name,
                                              std::optional<std::string_view> item_name,
                                              const base::SecretBytes& token_key);

// Gets the share, opens the vault's content for its name (an item share has
// none), seals the payload and posts the record. Errors, outermost first:
// `get_share`'s error as it is; "Error opening share content" over the
// opening's error; "Error serializing vault to proto"; "Error getting local
// key" over `client_token_key`'s error; "Error encrypting action payload";
// "Error sending monitor action" over "Error sending action payload request"
// (over the sender's error), the common answer check's error ("Invalid
// status code: 404", "Could not perform operation. Reason: ..."), "Error
// parsing response body: ..." or "Invalid result code: {}".
boost::asio::awaitable<base::Result<void>> report_agent_action(const KivoClient& client, AgentActionReport report);

}  // namespace kivo
