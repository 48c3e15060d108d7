// The common check of an answer, for this library's own operations: a send
// failure unchanged; for a status outside 200..299 the body is logged and the
// error names the service's code ("Could not perform operation. Reason:
// <name>", after the locked-session notice on standard error for a locked
// session) or, with no readable code, "Invalid status code: <status>" with
// the bare number; a 2xx body that does not read as T gives "Error parsing
// response body: error in response: <reader's message>". The errors carry
// no causes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "kivo/api/error.h"
#include "kivo/client.h"
#include "kivo/client_context.h"
#include "tavik/client/request.h"

namespace kivo::detail {

inline base::Error refused_answer_error(const ApiResponse& response) {
  log_api_error_body(response);
  base::Error error = api::api_failure_error(std::to_string(response.status), response.body_text());
  if (api::is_session_locked(error)) {
    std::string notice = std::string(api::kSessionLockedNotice) + "\n";
    std::fwrite(notice.data(), 1, notice.size(), stderr);
    std::fflush(stderr);
  }
  return error;
}

template <class T>
base::Result<T> check_answer(const ApiResponse& response) {
  if (!is_success(response.status)) return base::fail(refused_answer_error(response));
  auto parsed = base::json::from_json<T>(response.body_text());
  if (!parsed) {
    log_api_error_body(response);
    return base::fail("Error parsing response body: error in response: " + parsed.error().message());
  }
  return std::move(*parsed);
}

template <class T>
boost::asio::awaitable<base::Result<T>> send_and_check(const KivoClient& client, tavik::HttpReq req) {
  auto res = co_await client.send_api_request(std::move(req));
  if (!res) co_return std::unexpected(std::move(res.error()));
  ApiResponse response{res->status, std::move(res->body)};
  co_return check_answer<T>(response);
}

}  // namespace kivo::detail
