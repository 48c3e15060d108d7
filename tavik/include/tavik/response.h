// Reading answers: the status check, the service's error body, the
// "retry-after" header and the body as text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "tavik/transport/http/incoming.h"

namespace tavik {

// The standard reason phrase of a status ("Not Found"), empty when it has none.
std::string_view reason_phrase(std::uint16_t status);

// The service's error body: {"Code": <integer>, "Error": <text>}, both keys
// required, other keys skipped; also read from the array [Code, Error].
struct OstrelBodyCode {
  std::int64_t code = 0;
  std::string error;

  // OstrelBodyCode { Code: 2501, Error: "text" }
  std::string debug() const;

  static auto json_record() {
    using namespace base::json;
    return record<OstrelBodyCode>("OstrelBodyCode", field("Code", &OstrelBodyCode::code),
                                  field("Error", &OstrelBodyCode::error));
  }
};

// Reads a whole body as the error body; only space, tab, line feed and
// carriage return may follow it. Errors are the JSON reader's.
base::Result<OstrelBodyCode> parse_api_error_body(std::span<const std::uint8_t> body);

// An answer whose status is outside 100..399.
struct StatusErr {
  std::uint16_t status;
  std::shared_ptr<const HttpRes> response;

  // "HttpRes { status: 422 Unprocessable Entity, error_code: Some(OstrelBodyCode { Code: 2501, Error: \"..\" }) } \n"
  std::string text() const;
  // text() without its closing blank and line feed: the form for log lines.
  std::string log_text() const;
  // StatusErr(422, HttpRes { headers: [..], http code: 422, error code: .. })
  std::string debug() const;
};

// The answer unchanged when its status is 100..399; otherwise an error
// tagged `StatusErr` holding the whole answer.
base::Result<HttpRes> check_response_status(HttpRes response);

// The whole seconds of the first "retry-after" header: visible ASCII or tabs,
// one optional leading "+", then decimal digits that fit 64 bits. Anything
// else, or no header, gives 0.
std::uint64_t retry_after_delay(const HttpRes& response);

// The body as UTF-8 text, or an `Error` of kind `Res` whose source tells
// where the invalid sequence starts.
base::Result<std::string_view> response_body_text(const HttpRes& response);

}  // namespace tavik
