#include "kivo/api/answer.h"

#include <unistd.h>

#include "base/encoding.h"
#include "base/log.h"
#include "base/output.h"
#include "base/process.h"
#include "kivo/api/error.h"
#include "tavik/response.h"

namespace kivo {

namespace {

// The string values of these keys never reach the log.
constexpr std::string_view kSecretKeys[] = {"\"AccessToken\"", "\"RefreshToken\"", "\"Token\""};

std::string_view body_text(const tavik::HttpRes& res) {
  return {reinterpret_cast<const char*>(res.body.data()), res.body.size()};
}

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  return i;
}

// The end of the JSON string that starts at `i` (the opening quote), or npos.
std::size_t string_end(std::string_view text, std::size_t i) {
  for (std::size_t j = i + 1; j < text.size(); ++j) {
    if (text[j] == '\\') {
      ++j;
    } else if (text[j] == '"') {
      return j + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

base::Result<base::Bytes> decode_base64(std::string_view text) {
  return base::with_context(base::base64_decode(text), "Error decoding base64 data");
}

base::Result<base::SecretBytes> decode_base64_secret(std::string_view text) {
  return base::with_context(base::base64_decode_secret(text), "Error decoding base64 data");
}

std::string status_text(std::uint16_t status, StatusForm form) {
  if (form == StatusForm::Number) return std::to_string(status);
  std::string_view phrase = tavik::reason_phrase(status);
  return std::to_string(status) + " " + std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

std::string redact_token_values(std::string_view body) {
  std::string out;
  std::size_t i = 0;
  while (i < body.size()) {
    std::size_t best = std::string_view::npos;
    std::size_t best_len = 0;
    for (std::string_view key : kSecretKeys) {
      std::size_t at = body.find(key, i);
      if (at < best) {
        best = at;
        best_len = key.size();
      }
    }
    if (best == std::string_view::npos) break;
    std::size_t after_key = best + best_len;
    std::size_t colon = skip_space(body, after_key);
    std::size_t value = colon < body.size() && body[colon] == ':' ? skip_space(body, colon + 1) : body.size();
    bool is_string = value < body.size() && body[value] == '"';
    if (!is_string) {
      out.append(body.substr(i, after_key - i));
      i = after_key;
      continue;
    }
    std::size_t end = string_end(body, value);
    if (end == std::string_view::npos) {
      // The body was cut off inside the value: everything after its opening
      // quote is part of the secret.
      out.append(body.substr(i, value - i));
      out.append("\"<redacted>");
      return out;
    }
    out.append(body.substr(i, value - i));
    out.append("\"<redacted>\"");
    i = end;
  }
  out.append(body.substr(std::min(i, body.size())));
  return out;
}

void log_api_error_body(const tavik::HttpRes& res, std::string_view target) {
  if (!base::is_valid_utf8(body_text(res))) {
    LOG_ERROR(target, "Cannot get HttpRes body_str: {}", "error in response: invalid utf-8 sequence");
    return;
  }
  LOG_DEBUG(target, "{}", redact_token_values(body_text(res)));
}

void write_session_locked_notice() {
  base::write_stderr(std::string(api::kSessionLockedNotice) + "\n");
}

base::Error api_status_error(const tavik::HttpRes& res, StatusForm form) {
  log_api_error_body(res);
  base::Error error = api::api_failure_error(status_text(res.status, form), body_text(res));
  if (api::is_session_locked(error)) write_session_locked_notice();
  return error;
}

base::Error response_parse_error(const tavik::HttpRes& res, const base::Error& parse_error) {
  log_api_error_body(res);
  return base::Error("Error parsing response body: error in response: " + parse_error.message());
}

base::Result<void> check_code_answer(base::Result<tavik::HttpRes> sent, StatusForm form) {
  auto answer = check_api_response<api::CodeResponse>(std::move(sent), form);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return api::check_result_code(answer->code);
}

}  // namespace kivo
