// HTTP/1.1 connections: one exchange at a time behind an exclusive slot.
//
// The connection task reads the stream all the time: bytes that arrive
// while no exchange runs, or the end of the stream, end the connection, so
// the pool sees a connection the server closed. A response body owns the
// exchange until it has been read to its end (the connection is then free
// again) or dropped (the connection is then retired: its stream is closed
// and every later exchange fails with "HTTP/1 exchange was abandoned").
#pragma once

#include <atomic>
#include <boost/asio/strand.hpp>
#include <string_view>

#include "http_conn.h"
#include "stream.h"

namespace tavik::detail {

// The answer parser: head fields, body data with the chunk framing
// removed, the end; trailer fields are dropped, leaving one empty chunk in
// their place. No limit applies to the body's size.
class H1ResponseParser {
 public:
  // `no_body`: the answer to CONNECT, which ends with its head.
  H1ResponseParser(ExchangeState* target, bool no_body);
  ~H1ResponseParser();
  std::size_t put(std::string_view bytes, error_code& ec);
  void put_eof(error_code& ec);
  static bool need_more(const error_code& ec);
  // The answer's body is larger than the bound.
  static bool too_large(const error_code& ec);
  bool need_eof() const;
  bool header_done() const;
  bool done() const;
  bool informational() const;
  bool keep_alive() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class H1Connection : public std::enable_shared_from_this<H1Connection> {
 public:
  H1Connection(std::unique_ptr<ByteStream> stream, asio::any_io_executor ex);
  ~H1Connection();

  // The connection task: runs on the connection's strand until the stream ends.
  asio::awaitable<void> run();
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  // The connection ended (closed, failed or retired).
  bool ended();
  // Tries the exclusive slot without waiting: nothing when it is busy,
  // otherwise whether the connection has ended.
  std::optional<bool> probe_idle();

  // One exchange: the request goes out once the slot is held (at once or
  // `Busy` with `fail_if_busy`).
  asio::awaitable<ExchangeResult> exchange(LibRequest request);

  // Releases the slot after an exchange; retires the connection unless the
  // exchange completed.
  void release_exchange(bool completed);
  // The last sender handle is gone: the connection closes once idle.
  void release_handle();

 private:
  friend class H1Body;

  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  // The current answer is complete: it ends its exchange, and the connection
  // is shut unless the answer lets it be kept (false then).
  bool finish_answer_locked();
  void fail_locked(const TransportError& error);
  void shut_locked();

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  std::unique_ptr<ByteStream> stream_;
  ExclusiveSlot slot_;
  Signal writer_signal_;
  std::mutex mutex_;
  bool filled_ = true;    // the send handle is there (not retired)
  bool closed_ = false;   // the connection task ended or the stream failed
  bool handle_gone_ = false;
  std::string outgoing_;        // bytes for the writer: a request head, a small body
  RequestBody outgoing_body_;  // a large body, written after its head from its own buffer
  std::shared_ptr<ExchangeState> current_;
  std::unique_ptr<H1ResponseParser> parser_;
};

// Serializes the request head (through the blank line) as sent on the wire.
std::string serialize_http1_head(const LibRequest& request);
// The head and the body.
std::string serialize_http1_request(const LibRequest& request);

}  // namespace tavik::detail
