/*
 * Fetches the monitor records of one personal access token and decrypts their payloads.
 * list_pat_monitor_records gets the token's key from monitor_key, pages through the server's
 * records up to the limit, and converts them with record_of, which calls decrypt_monitor_payload.
 * A bad payload or time is logged and replaced so that its record stays in the list, while a
 * failed key lookup or request fails the whole call.
 */
#include "kivo/personal_access_token/monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "kivo/api/answer.h"
#include "kivo/client_access.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/personal_access_token/tokens.h"
#include "ostrel/kivo_types/content.h"
#include "tavik/client/request.h"

namespace kivo::personal_access_token {

namespace {

constexpr const char* kLog = "kivo::monitor";
constexpr std::uint64_t kMonitorPageSize = 100;
// Both bounds are inclusive; record_of sets an action time outside them to 0.
constexpr std::int64_t kEarliestTime = -377705023201;
constexpr std::int64_t kLatestTime = 253402207200;

// Turns an empty string into nullopt, so that callers see an absent name and not a blank one.
std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// A restricted client uses its own local key, and token_id plays no part. Other clients look the
// key up by id through find_personal_access_token, which refuses token and agent sessions.
boost::asio::awaitable<base::Result<base::SecretBytes>> monitor_key(const KivoClient& client,
                                                                                     const std::string& token_id) {
  if (client_restricted(client)) {
    auto key = co_await client_token_key(client);
    if (!key) co_return base::fail(std::move(key.error()).context("Error getting local PAT key"));
    co_return std::move(*key);
  }
  auto key = co_await find_personal_access_token(client, token_id);
  if (!key) co_return base::fail(std::move(key.error()).context("Error getting personal access token key"));
  co_return std::move(*key);
}

// Moves the strings out of r, so r must not be read afterwards. It has no failure result: problems
// end up as placeholder values.
PatMonitorRecord record_of(api::PatMonitorApiRecord& r, const base::SecretBytes& key) {
  PatMonitorRecord out;
  out.action = api::pat_monitor_action_from_code(r.action);
  out.record_id = std::move(r.pat_monitor_record_id);
  out.vault_id = std::move(r.vault_id);
  out.object_id = std::move(r.object_id);
  if (r.payload) {
    auto payload = decrypt_monitor_payload(*r.payload, key.span());
    if (payload) {
      out.payload = std::move(*payload);
    } else {
      LOG_ERROR(kLog, "Unable to decrypt payload: {}", payload.error().message());
      // The placeholder stands in for the reason and both names stay unset, so the record still
      // shows that an action took place.
      out.payload = PatMonitorPayload{std::string(kUndecryptablePayload), std::nullopt, std::nullopt};
    }
  }
  if (r.action_time >= kEarliestTime && r.action_time <= kLatestTime) {
    out.action_time = r.action_time;
  } else {
    LOG_WARN(kLog, "Could not parse timestamp {}: {}", r.action_time, "timestamp out of range");
    // Since 0 also lies within the bounds, a caller can't tell this fallback from a real action
    // time of 0; only the warning does.
    out.action_time = 0;
  }
  return out;
}

}  // namespace

// Undoes three layers in order: base64, symmetric encryption with the token key, then the
// serialized action payload. Each layer has its own error text, which record_of logs.
base::Result<PatMonitorPayload> decrypt_monitor_payload(std::string_view payload, std::span<const std::uint8_t> key) {
  auto blob = decode_base64(payload);
  if (!blob) return base::fail(std::move(blob.error()).context("Error base64-decoding monitor payload"));
  auto plain = decrypt_symmetric(*blob, key, EncryptionTagKind::Payload);
  if (!plain) return base::fail(fmt::format("Error decrypting monitor payload: {}", plain.error().message()));
  auto decoded = ostrel::kivo_types::decode_action_payload(plain->span());
  if (!decoded) return base::fail(std::move(decoded.error()).context("Error deserializing monitor payload"));
  PatMonitorPayload out;
  out.reason = std::move(decoded->reason);
  out.vault_name = non_empty(std::move(decoded->vault_name));
  out.item_name = non_empty(std::move(decoded->item_name));
  return out;
}

boost::asio::awaitable<base::Result<std::vector<PatMonitorRecord>>> list_pat_monitor_records(
    const KivoClient& client, const std::string& token_id, std::uint64_t limit) {
  // Done before the loop, so a limit of 0 gives an empty list only if the key lookup succeeds.
  auto key = co_await monitor_key(client, token_id);
  if (!key) co_return std::unexpected(std::move(key.error()));
  std::vector<PatMonitorRecord> records;
  std::optional<std::string> cursor;
  while (records.size() < limit) {
    // Asks for no more than is still wanted: with a limit of 250 and full pages, the sizes are
    // 100, 100 and 50.
    const std::uint64_t page_size = std::min<std::uint64_t>(limit - records.size(), kMonitorPageSize);
    auto request = tavik::new_request(tavik::Method::Get, "/kivo/v1/pat/monitor/{}", {token_id});
    if (!request) co_return base::fail(std::move(request.error()).context("Error fetching PAT monitor records"));
    *request = tavik::add_request_params(std::move(*request), "PageSize", page_size);
    if (cursor) *request = tavik::add_request_params(std::move(*request), "Since", std::string_view(*cursor));
    auto sent = co_await send_api_request(client, std::move(*request));
    if (!sent) co_return base::fail(std::move(sent.error()).context("Error fetching PAT monitor records"));
    auto page = check_api_response<api::PatMonitorListApiResponse>(std::move(sent), StatusForm::NumberAndReason);
    if (!page) co_return std::unexpected(std::move(page.error()));
    std::vector<api::PatMonitorApiRecord>& got = page->actions.records;
    for (api::PatMonitorApiRecord& r : got) records.push_back(record_of(r, *key));
    // An empty page ends the loop even if it carries a token, because records would not grow and
    // the loop might not end. A short page with a token does not end it.
    if (got.empty() || !page->actions.next_since || page->actions.next_since->empty()) break;
    cursor = std::move(*page->actions.next_since);
  }
  // Turned round once, after all pages are in: pages of A, B and then C come back as C, B, A. The
  // limit therefore picks the records the server sends first, before the order changes.
  std::reverse(records.begin(), records.end());
  co_return records;
}

}  // namespace kivo::personal_access_token
