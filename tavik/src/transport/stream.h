// Established byte streams: plain TCP, TLS over TCP, and TLS inside a tunnel
// that itself runs over TLS to a proxy. The HTTP connections read and write
// them through one interface.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async_util.h"

namespace tavik::detail {

using tcp = asio::ip::tcp;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buffer) = 0;
  virtual asio::awaitable<error_code> write_all(asio::const_buffer buffer) = 0;
  // Closes the underlying socket; pending operations end with an error.
  virtual void close() = 0;
  virtual SSL* ssl_handle() { return nullptr; }
};

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await socket_.async_read_some(buffer, use_tuple);
    co_return std::pair{ec, n};
  }
  asio::awaitable<error_code> write_all(asio::const_buffer buffer) override {
    auto [ec, n] = co_await asio::async_write(socket_, buffer, use_tuple);
    co_return ec;
  }
  void close() override {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  tcp::socket& socket() { return socket_; }

 private:
  tcp::socket socket_;
};

template <class Next>
class TlsStream final : public ByteStream {
 public:
  TlsStream(Next next, std::shared_ptr<asio::ssl::context> ctx, std::vector<std::shared_ptr<asio::ssl::context>> keep)
      : ctx_(std::move(ctx)), keep_(std::move(keep)), stream_(std::move(next), *ctx_) {
    keep_.push_back(ctx_);
  }
  asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await stream_.async_read_some(buffer, use_tuple);
    co_return std::pair{ec, n};
  }
  asio::awaitable<error_code> write_all(asio::const_buffer buffer) override {
    auto [ec, n] = co_await asio::async_write(stream_, buffer, use_tuple);
    co_return ec;
  }
  void close() override {
    error_code ignored;
    auto& lowest = stream_.lowest_layer();
    lowest.shutdown(tcp::socket::shutdown_both, ignored);
    lowest.close(ignored);
  }
  SSL* ssl_handle() override { return stream_.native_handle(); }
  asio::ssl::stream<Next>& stream() { return stream_; }
  // The contexts this stream's TLS layers need, its own included.
  const std::vector<std::shared_ptr<asio::ssl::context>>& contexts() const { return keep_; }

 private:
  std::shared_ptr<asio::ssl::context> ctx_;
  std::vector<std::shared_ptr<asio::ssl::context>> keep_;
  asio::ssl::stream<Next> stream_;
};

using TlsOverTcp = TlsStream<tcp::socket>;
using TlsOverTls = TlsStream<asio::ssl::stream<tcp::socket>>;

// A set-up result: the stream and the protocol the TLS server selected.
struct ConnectedStream {
  std::unique_ptr<ByteStream> stream;
  std::optional<std::string> alpn;
};

}  // namespace tavik::detail
