// Answers: the response head and the whole body in one buffer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "tavik/client/request.h"

namespace tavik {

enum class HttpVersion : std::uint8_t { Http10, Http11, Http2 };

struct HttpRes {
  std::uint16_t status = 0;
  HttpVersion version = HttpVersion::Http11;
  std::vector<Header> headers;  // in arrival order
  Extensions extensions;
  base::Bytes body;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
  // Every header of that name, in order.
  std::vector<std::string_view> header_values(std::string_view name) const;
};

// The body of an answer as it arrives: chunks until the end, or an error.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // A chunk (possibly empty), nothing at the end of the body, or the error
  // that ended it.
  virtual boost::asio::awaitable<base::Result<std::optional<base::Bytes>>> next_chunk() = 0;
  // The rest of the body appended to `into` (whose spare room it fills
  // first), or the error that ended it. This one reads chunk by chunk.
  virtual boost::asio::awaitable<base::Result<base::Bytes>> read_rest(base::Bytes into);
};

// A response head with its body still to come.
struct IncomingResponse {
  HttpRes head;  // its body is empty
  std::unique_ptr<BodyStream> body;
};

// Reads the body to its end into one buffer. An error of the stream is
// given unchanged and nothing collected survives it. No size or time limit
// applies here: the caller's time budget bounds the whole exchange.
boost::asio::awaitable<base::Result<HttpRes>> collect_response_body(IncomingResponse incoming);

}  // namespace tavik
