#include "kivo/client_context.h"

#include <cstdio>

#include "base/encoding.h"
#include "base/log.h"
#include "base/process.h"
#include "kivo/api/error.h"
#include "tavik/response.h"

namespace kivo {
namespace {

// The string values of these keys never reach the log.
constexpr std::string_view kSecretKeys[] = {"\"AccessToken\"", "\"RefreshToken\"", "\"Token\""};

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

std::string redact_body(std::string_view body) {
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
    std::size_t end = value < body.size() && body[value] == '"' ? string_end(body, value) : std::string_view::npos;
    if (end == std::string_view::npos) {
      out.append(body.substr(i, after_key - i));
      i = after_key;
      continue;
    }
    out.append(body.substr(i, value - i));
    out.append("\"<redacted>\"");
    i = end;
  }
  out.append(body.substr(std::min(i, body.size())));
  return out;
}

}  // namespace

ApiRequest new_request(ApiMethod method, std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return ApiRequest{method, std::string(path), {}};
}

ApiRequest add_request_params(ApiRequest request, std::vector<std::pair<std::string, std::string>> params) {
  for (auto& p : params) request.query.push_back(std::move(p));
  return request;
}

std::string status_with_reason(std::uint16_t status) {
  std::string_view phrase = tavik::reason_phrase(status);
  return std::to_string(status) + " " + std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

void log_api_error_body(const ApiResponse& response) {
  if (!base::is_valid_utf8(response.body_text())) {
    LOG_ERROR("kivo::utils", "Cannot get HttpRes body_str: {}", "invalid utf-8 sequence");
    return;
  }
  LOG_DEBUG("kivo::utils", "{}", redact_body(response.body_text()));
}

base::Error api_response_error(const ApiResponse& response) {
  log_api_error_body(response);
  base::Error error = api::api_failure_error(status_with_reason(response.status), response.body_text());
  if (api::is_session_locked(error)) {
    std::string notice = std::string(api::kSessionLockedNotice) + "\n";
    std::fwrite(notice.data(), 1, notice.size(), stderr);
    std::fflush(stderr);
  }
  return error;
}

}  // namespace kivo
