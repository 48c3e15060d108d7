// HTTP/2 connections over libnghttp2: any number of exchanges at once.
//
// The connection task reads frames into the session and writes what the
// session has to send. While an exchange is open it sends a PING once the
// keep-alive interval has passed since the last frame from the server; a PING
// not acknowledged within the keep-alive time-out ends the connection, and
// every open exchange then fails as timed out. An idle connection sends no
// PINGs. Flow control: the stream window is given back as the caller takes
// each chunk of a body.
#pragma once

#include <boost/asio/strand.hpp>
#include <chrono>
#include <map>

#include "http_conn.h"
#include "stream.h"

struct nghttp2_session;

namespace tavik::detail {

struct H2Settings {
  Duration keepalive_interval = std::chrono::seconds(5);
  Duration keepalive_timeout = std::chrono::seconds(20);
  std::uint32_t initial_stream_window = 2 * 1024 * 1024;
  std::uint32_t initial_connection_window = 5 * 1024 * 1024;
  std::uint32_t max_frame_size = 16384;
  std::uint32_t max_header_list_size = 16384;
  std::uint32_t max_concurrent_streams_before_settings = 100;
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(std::unique_ptr<ByteStream> stream, asio::any_io_executor ex, H2Settings settings);
  ~H2Connection();

  // The client handshake: the session with its settings; the preface and
  // the SETTINGS frame go out once the task runs.
  base::Result<void> start();
  asio::awaitable<void> run();
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  // The connection ended (closed, failed, or the server sent GOAWAY).
  bool ended();
  asio::awaitable<ExchangeResult> exchange(LibRequest request);

  // The last sender handle is gone: the connection closes once idle.
  void release_handle();

  // Counters for tests: PINGs sent by the client.
  std::uint64_t pings_sent();

 private:
  friend class H2Body;
  friend struct H2Callbacks;
  struct Stream {
    std::shared_ptr<ExchangeState> ex;
    RequestBody body;
    std::size_t body_offset = 0;
    std::size_t unconsumed = 0;  // body data gathered but not yet given back to the window
    std::optional<std::uint32_t> reset_code;  // RST_STREAM from the server
    bool head_seen = false;
  };

  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  asio::awaitable<void> keepalive();
  void fail_all_locked(const TransportError& error);
  // Fails a stream whose answer body is larger than the bound and resets it,
  // so that no more of it is read.
  void refuse_body_locked(std::int32_t id, Stream& st);
  // After a GOAWAY: fails every stream above its last stream as unprocessed.
  void refuse_above_goaway_locked();
  void shut_locked();
  void cancel_stream(std::int32_t id);
  void consumed(std::int32_t id, std::size_t n);

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  std::unique_ptr<ByteStream> stream_;
  H2Settings settings_;
  Signal writer_signal_;
  std::mutex mutex_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  bool closed_ = false;
  bool goaway_ = false;
  bool handle_gone_ = false;
  std::int32_t goaway_last_ = 0;
  std::uint32_t goaway_code_ = 0;
  std::size_t unconsumed_closed_ = 0;  // gathered data of streams closed before it was given back
  std::chrono::steady_clock::time_point last_frame_;
  std::optional<std::chrono::steady_clock::time_point> ping_sent_;
  std::uint64_t pings_ = 0;
};

}  // namespace tavik::detail
