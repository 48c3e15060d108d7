#include "tavik/response.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/encoding.h"
#include "redacted_headers.h"
#include "tavik/error.h"

namespace tavik {

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::string OstrelBodyCode::debug() const {
  return fmt::format("OstrelBodyCode {{ Code: {}, Error: {} }}", code, debug_quote(error));
}

base::Result<OstrelBodyCode> parse_api_error_body(std::span<const std::uint8_t> body) {
  return base::json::from_json<OstrelBodyCode>(body);
}

namespace {

std::string error_code_text(const HttpRes& response) {
  auto body = parse_api_error_body(response.body);
  return body ? "Some(" + body->debug() + ")" : std::string("None");
}

}  // namespace

std::string StatusErr::text() const { return log_text() + " \n"; }

std::string StatusErr::log_text() const {
  return fmt::format("HttpRes {{ status: {} {}, error_code: {} }}", status, reason_phrase(status),
                     error_code_text(*response));
}

std::string StatusErr::debug() const {
  std::string headers;
  for (const Header& h : response->headers) {
    bool secret = detail::is_redacted_header(h.name);
    if (!headers.empty()) headers += ", ";
    headers += fmt::format("{}: {}", debug_quote(h.name), secret ? "\"<redacted>\"" : debug_quote(h.value));
  }
  return fmt::format("StatusErr({}, HttpRes {{ headers: {{{}}}, http code: {}, error code: {} }})", status, headers,
                     status, error_code_text(*response));
}

base::Result<HttpRes> check_response_status(HttpRes response) {
  if (response.status >= 100 && response.status <= 399) return response;
  std::uint16_t status = response.status;
  StatusErr err{status, std::make_shared<const HttpRes>(std::move(response))};
  std::string text = err.text();
  return base::fail(base::Error::of(std::move(err), std::move(text)));
}

std::uint64_t retry_after_delay(const HttpRes& response) {
  auto value = response.header("retry-after");
  if (!value || value->empty()) return 0;
  std::string_view v = *value;
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return 0;
  }
  if (v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 0;
  std::uint64_t seconds = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (seconds > (UINT64_MAX - digit) / 10) return 0;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

base::Result<std::string_view> response_body_text(const HttpRes& response) {
  std::string_view text = base::as_text(response.body);
  std::optional<std::string> invalid = base::utf8_error_text(text);
  if (!invalid) return text;
  return base::fail(api_error(ErrorKind::Res, *invalid));
}

}  // namespace tavik
