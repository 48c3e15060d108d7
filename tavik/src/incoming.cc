#include "tavik/transport/http/incoming.h"

#include <algorithm>

#include "base/text.h"

namespace tavik {

namespace {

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

boost::asio::awaitable<base::Result<HttpRes>> collect_response_body(IncomingResponse incoming) {
  base::Bytes body;
  for (;;) {
    base::Result<std::optional<base::Bytes>> chunk = co_await incoming.body->next_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!chunk->has_value()) break;
    const base::Bytes& bytes = **chunk;
    body.insert(body.end(), bytes.begin(), bytes.end());
  }
  incoming.body.reset();
  HttpRes res = std::move(incoming.head);
  res.body = std::move(body);
  co_return res;
}

}  // namespace tavik
