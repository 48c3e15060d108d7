/*
 * Turns HTTP answers that failed, or could not be parsed, into base::Error values. Both error
 * builders first log the body through log_api_error_body, which converts the answer to an
 * ApiResponse and passes it to the overload for that type.
 */
#include "kivo/utils.h"

#include <unistd.h>

#include "base/encoding.h"
#include "base/log.h"
#include "base/process.h"
#include "kivo/api/error.h"
#include "kivo/client_context.h"

namespace kivo {

namespace {
constexpr const char* kTarget = "kivo::utils";

ApiResponse as_api_response(const tavik::HttpRes& res) { return ApiResponse{res.status, res.body}; }

// The view borrows res.body, so it must not outlive res or a change to its body.
std::string_view body_text(const tavik::HttpRes& res) {
  return {reinterpret_cast<const char*>(res.body.data()), res.body.size()};
}
}  // namespace

std::string status_text(std::uint16_t status, StatusForm form) {
  return form == StatusForm::Number ? std::to_string(status) : status_with_reason(status);
}

void log_api_error_body(const tavik::HttpRes& res) {
  // A body that is not UTF-8 is left out of the log; a fixed text takes its place.
  if (!base::is_valid_utf8(body_text(res))) {
    LOG_ERROR(kTarget, "Cannot get HttpRes body_str: {}", "error in response: invalid utf-8 sequence");
    return;
  }
  // The shared form replaces the values of token keys before logging.
  log_api_error_body(as_api_response(res));
}

base::Error api_status_error(const tavik::HttpRes& res, StatusForm form) {
  log_api_error_body(res);
  base::Error error = api::api_failure_error(status_text(res.status, form), body_text(res));
  // A locked session is announced on standard error as well as in the returned error.
  if (api::is_session_locked(error)) {
    base::write_all(STDERR_FILENO, std::string(api::kSessionLockedNotice) + "\n");
  }
  return error;
}

base::Error response_parse_error(const tavik::HttpRes& res, const base::Error& parse_error) {
  log_api_error_body(res);
  return base::Error("Error parsing response body: error in response: " + parse_error.message());
}

}  // namespace kivo
