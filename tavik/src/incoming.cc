#include "tavik/transport/http/incoming.h"

#include <algorithm>

#include "base/text.h"

namespace tavik {

namespace {

// A body announced larger than this is grown as it arrives past this size:
// a length the server states does not make the client allocate it up front.
constexpr std::size_t kMaxReserve = 32u << 20;

// The announced Content-Length, when it is one plain decimal number.
std::optional<std::size_t> announced_length(const HttpRes& head) {
  std::optional<std::string_view> text = head.header("content-length");
  if (!text || text->empty() || text->size() > 19) return std::nullopt;
  std::size_t n = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

}  // namespace

std::optional<std::string_view> HttpRes::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (base::equals_ignore_ascii_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpRes::header_values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Header& h : headers) {
    if (base::equals_ignore_ascii_case(h.name, name)) out.push_back(h.value);
  }
  return out;
}

boost::asio::awaitable<base::Result<base::Bytes>> BodyStream::read_rest(base::Bytes into) {
  for (;;) {
    base::Result<std::optional<base::Bytes>> chunk = co_await next_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!chunk->has_value()) co_return into;
    const base::Bytes& bytes = **chunk;
    into.insert(into.end(), bytes.begin(), bytes.end());
  }
}

boost::asio::awaitable<base::Result<HttpRes>> collect_response_body(IncomingResponse incoming) {
  base::Bytes body;
  if (std::optional<std::size_t> length = announced_length(incoming.head)) body.reserve(std::min(*length, kMaxReserve));
  base::Result<base::Bytes> whole = co_await incoming.body->read_rest(std::move(body));
  if (!whole) co_return std::unexpected(std::move(whole.error()));
  incoming.body.reset();
  HttpRes res = std::move(incoming.head);
  res.body = std::move(*whole);
  co_return res;
}

}  // namespace tavik
