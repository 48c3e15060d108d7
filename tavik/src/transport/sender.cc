#include "sender.h"

#include "base/log.h"
#include "tavik/error.h"

namespace tavik::detail {

namespace {
constexpr std::string_view kTarget = "tavik::transport::http";
}

std::expected<LibRequest, TransportError> to_library_request(HttpReq req, bool http2) {
  if (!req.url) return std::unexpected(TransportError::irrecoverable(api_error(ErrorKind::Req, "missing URI")));
  LibRequest out;
  out.method = std::string(method_name(req.method));
  out.url = *req.url;
  if (!http2 && !out.url.host.empty()) out.headers.push_back({"host", out.url.authority()});
  for (Header& h : req.headers) {
    if (!is_valid_header_name(h.name)) {
      return std::unexpected(TransportError::irrecoverable(
          api_error(ErrorKind::Req, base::Error(fmt::format("invalid HTTP header name: {}", h.name)))));
    }
    if (!is_valid_header_value(h.value)) {
      return std::unexpected(TransportError::irrecoverable(
          api_error(ErrorKind::Req, base::Error(fmt::format("invalid HTTP header value of {}", h.name)))));
    }
    out.headers.push_back(std::move(h));
  }
  out.body = std::move(req.body);
  out.fail_if_busy = req.extensions.contains<FailIfBusy>();
  return out;
}

asio::awaitable<ExchangeResult> SharedSender::send(HttpReq req) {
  // The request's debug form only when it will be logged: building it
  // formats every header.
  std::string debug;
  if (base::log::enabled(base::log::Level::Debug, kTarget)) debug = request_debug_form(req);
  auto lib = to_library_request(std::move(req), is_http2());
  if (!lib) co_return std::unexpected(std::move(lib.error()));
  LOG_DEBUG(kTarget, "handing request to the HTTP library req={}", debug);
  // Two statements: GCC 12 mishandles co_await inside a conditional expression.
  std::optional<ExchangeResult> result;
  if (h2_) {
    result.emplace(co_await h2_->exchange(std::move(*lib)));
  } else {
    result.emplace(co_await h1_->exchange(std::move(*lib)));
  }
  if (!*result) LOG_INFO(kTarget, "network error: {}", result->error().debug());
  co_return std::move(*result);
}

}  // namespace tavik::detail
