// Reading answers: the status check, the service's error body, the
// "retry-after" header and the body as text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tavik/transport/http/incoming.h"

namespace tavik {

// The standard reason phrase of a status ("Not Found"), empty when it has none.
std::string_view reason_phrase(std::uint16_t status);

// An answer whose status is outside 100..399.
struct StatusErr {
  std::uint16_t status;
  std::shared_ptr<const HttpRes> response;

  // "HttpRes { status: 422 Unprocessable Entity, error_code: Some(OstrelBodyCode { Code: 2501, Error: \"..\" }) } \n"
  std::string text() const;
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
