// The check every API operation makes of the service's answer.
//
// A 2xx answer is read as the expected record; any other status is reported
// through the service's error body: "Invalid status code: <status>" when the
// body names no code, else "Could not perform operation. Reason: <name>".
// For a locked session (code 300008) the notice "Session is locked. Please
// unlock your session and try again." is written to standard error first.
// The body of every answer that fails the check is logged at debug level,
// with token values replaced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/json.h"
#include "base/result.h"
#include "base/secret.h"
#include "tavik/transport/http/incoming.h"

namespace kivo {

// How an operation writes the status in "Invalid status code: {}": the bare
// number ("404"), or the number and its reason phrase ("404 Not Found",
// "599 <unknown status code>").
enum class StatusForm { Number, NumberAndReason };

std::string status_text(std::uint16_t status, StatusForm form);

// The body with the string values of the keys "AccessToken", "RefreshToken"
// and "Token" replaced by "<redacted>"; a value cut off by the end of the
// body is replaced up to that end.
std::string redact_token_values(std::string_view body);

inline constexpr std::string_view kApiErrorBodyTarget = "kivo::utils";

// Logs the body, token values redacted, at debug level (under `target`), or,
// when it is not UTF-8, "Cannot get HttpRes body_str: error in response:
// ..." at error level. Never fails.
void log_api_error_body(const tavik::HttpRes& res, std::string_view target = kApiErrorBodyTarget);

// "Session is locked. Please unlock your session and try again.\n" on
// standard error.
void write_session_locked_notice();

// The error of an answer outside 2xx (plain, no causes), after the body was
// logged and, for a locked session, the notice written.
base::Error api_status_error(const tavik::HttpRes& res, StatusForm form);

// "Error parsing response body: error in response: <reader's message>",
// after the body was logged.
base::Error response_parse_error(const tavik::HttpRes& res, const base::Error& parse_error);

// The base64 fields of the service's records (standard alphabet, padding
// required, canonical): the decoded bytes, or "Error decoding base64 data"
// over the decoder's description of the fault. Callers add their own
// context on top ("Error decoding folder key").
base::Result<base::Bytes> decode_base64(std::string_view text);
// The same for key material: the bytes never leave a zeroing buffer.
base::Result<base::SecretBytes> decode_base64_secret(std::string_view text);

inline bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The sender's error unchanged, the error of a refused answer, or the
// answer read as `T`.
template <class T>
base::Result<T> check_api_response(base::Result<tavik::HttpRes> sent, StatusForm form) {
  if (!sent) return std::unexpected(std::move(sent.error()));
  const tavik::HttpRes& res = *sent;
  if (!is_success(res.status)) return std::unexpected(api_status_error(res, form));
  auto parsed = base::json::from_json<T>(std::span<const std::uint8_t>(res.body.data(), res.body.size()));
  if (!parsed) return std::unexpected(response_parse_error(res, parsed.error()));
  return std::move(*parsed);
}

// The check of an answer that carries only a result code: the sender's
// error unchanged, the error of a refused answer, the reader's error, or
// "Invalid result code: <code>" for any code but 1000.
base::Result<void> check_code_answer(base::Result<tavik::HttpRes> sent, StatusForm form);

}  // namespace kivo
