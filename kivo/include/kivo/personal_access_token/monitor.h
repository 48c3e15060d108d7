// Reading an agent's (or any token's) monitor records: what its sessions
// reported doing, the details sealed with the token's key.
//
//   GET /kivo/v1/pat/monitor/{id}?PageSize=<min(left, 100)>[&Since=<NextSince>]
//
// Pages are asked for until `limit` records are held, a page is empty or
// has no `NextSince`; the records come back last received first. A payload
// that does not open stays in the list with the reason "Unable to decrypt"
// (one error line each, target `kivo::monitor`).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "kivo/api/token.h"
#include "kivo/client_fwd.h"

namespace kivo::personal_access_token {

inline constexpr std::string_view kUndecryptablePayload = "Unable to decrypt";

struct PatMonitorPayload {
  std::string reason;
  std::optional<std::string> vault_name;  // absent when empty
  std::optional<std::string> item_name;   // absent when empty
  bool operator==(const PatMonitorPayload&) const = default;
};

struct PatMonitorRecord {
  api::PatMonitorAction action = api::PatMonitorAction::Unknown;
  std::string record_id;
  std::string vault_id;
  std::optional<std::string> object_id;
  std::optional<PatMonitorPayload> payload;
  std::int64_t action_time = 0;  // Unix seconds; out of range read as 0
};

// Errors: "Error base64-decoding monitor payload" over "Error decoding
// base64 data"; "Error decrypting monitor payload: {}"; "Error deserializing
// monitor payload" over the message's error.
base::Result<PatMonitorPayload> decrypt_monitor_payload(std::string_view payload, std::span<const std::uint8_t> key);

// The key: the locally kept one in a token or agent session ("Error getting
// local PAT key"), else the named token's opened key ("Error getting
// personal access token key"). Then "Error fetching PAT monitor records"
// over the sender's error, or the answer check's errors.
boost::asio::awaitable<base::Result<std::vector<PatMonitorRecord>>> list_pat_monitor_records(
    const KivoClient& client, const std::string& token_id, std::uint64_t limit);

}  // namespace kivo::personal_access_token
