// The shared request sender: the handle on one HTTP/1.1 or HTTP/2
// connection that the pool keeps and the send loop sends through.
#pragma once

#include <memory>

#include "h1.h"
#include "h2.h"

namespace tavik::detail {

class SharedSender {
 public:
  explicit SharedSender(std::shared_ptr<H1Connection> h1) : h1_(std::move(h1)) {}
  explicit SharedSender(std::shared_ptr<H2Connection> h2) : h2_(std::move(h2)) {}
  ~SharedSender() {
    if (h1_) h1_->release_handle();
    if (h2_) h2_->release_handle();
  }
  SharedSender(const SharedSender&) = delete;
  SharedSender& operator=(const SharedSender&) = delete;

  bool is_http2() const { return h2_ != nullptr; }
  // The connection ended.
  bool ended() { return h2_ ? h2_->ended() : h1_->ended(); }
  // HTTP/1.1: tries the slot without waiting (nothing: busy; else ended).
  std::optional<bool> probe_idle() { return h1_ ? h1_->probe_idle() : std::optional<bool>(h2_->ended()); }

  // Converts and sends the request (its URL must be set).
  asio::awaitable<ExchangeResult> send(HttpReq req);

  H1Connection* http1() const { return h1_.get(); }
  H2Connection* http2() const { return h2_.get(); }

 private:
  std::shared_ptr<H1Connection> h1_;
  std::shared_ptr<H2Connection> h2_;
};

// The request as the connection takes it: "missing URI" without a URL,
// kind `Req` for a header the request cannot carry. HTTP/1.1 requests get a
// "host" header with the URL's authority (host, and the port unless it is
// the scheme's default) before all others.
std::expected<LibRequest, TransportError> to_library_request(HttpReq req, bool http2);

}  // namespace tavik::detail
