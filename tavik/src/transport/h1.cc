/*
 * Runs HTTP/1.1 exchanges over one byte stream, one at a time. exchange() takes the slot, installs
 * a parser and the shared exchange state, and queues the serialized request for writer(). reader()
 * feeds arriving bytes to the parser, which fills that state, and the state's signal wakes the
 * waiting side. Once the head is ready a body object takes over the slot, and dropping that object
 * gives it back. The mutex guards the queue, the parser, the current exchange and the flags; it is
 * released before each stream read or write, and methods ending in _locked expect it to be held.
 */
#include "h1.h"

#include <fmt/format.h>
#include <strings.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "base/log.h"
#include "tavik/error.h"

namespace tavik::detail {

namespace http = boost::beast::http;

namespace {
constexpr std::string_view kTarget = "tavik::transport::http";
}  // namespace

// Feeds the answer's bytes into the exchange: head fields, body data (chunk
// framing removed), the end; trailer fields are dropped, leaving one empty
// chunk in their place.
struct H1ResponseParser::Impl : http::basic_parser<false> {
  explicit Impl(ExchangeState* ex, bool no_body) : ex_(ex) {
    // The parser itself refuses a declared or counted body beyond the bound.
    body_limit(kMaxResponseBody);
    // With skip set, Beast ends the message at its header, so a content-length in such an answer
    // does not make the parser wait for body bytes.
    if (no_body) skip(true);
  }
  ExchangeState* ex_;
  // Beast reports head and trailer fields through the same callback; this flag, set when the
  // header ends, is what tells them apart.
  bool header_done_ = false;
  bool keep_alive_ = true;
  bool informational_ = false;

  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code& ec) override {
    ec = http::error::bad_method;
  }
  void on_response_impl(int code, boost::beast::string_view, int version, error_code&) override {
    ex_->head.status = static_cast<std::uint16_t>(code);
    // Beast passes the version as major * 10 + minor, so HTTP/1.1 arrives as 11 and HTTP/1.0 as
    // 10.
    ex_->head.version = version >= 11 ? HttpVersion::Http11 : HttpVersion::Http10;
    informational_ = code >= 100 && code < 200;
  }
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    if (header_done_) {  // a trailer
      has_trailer_fields_ = true;
      return;
    }
    ex_->head.headers.push_back({std::string(name), std::string(value)});
  }
  void on_header_impl(error_code&) override {
    header_done_ = true;
    keep_alive_ = keep_alive();
  }
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    if (!add_body_data(*ex_, {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()})) {
      // Uses the same code as the parser's own limit, so too_large() recognizes both ways of
      // exceeding the bound.
      ec = http::error::body_limit;
      return 0;
    }
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, error_code&) override {
    // The zero-size chunk ends a chunked body; trailer fields can only come after it.
    if (size == 0) trailers_ = true;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {
    // Needs both flags, so a chunked body without trailer fields queues nothing here. Nothing is
    // queued while the caller gathers the whole body either.
    if (trailers_ && has_trailer_fields_ && !ex_->gathering) ex_->chunks.emplace_back();
  }
  bool trailers_ = false;
  bool has_trailer_fields_ = false;
};

H1ResponseParser::H1ResponseParser(ExchangeState* ex, bool no_body) : impl_(std::make_unique<Impl>(ex, no_body)) {}
H1ResponseParser::~H1ResponseParser() = default;
std::size_t H1ResponseParser::put(std::string_view bytes, error_code& ec) {
  // Returns the bytes used, which can be fewer than given: Beast's parser is not eager by default
  // and stops after the header even when body bytes follow. The caller has to call again with the
  // remainder.
  return impl_->put(asio::buffer(bytes.data(), bytes.size()), ec);
}
void H1ResponseParser::put_eof(error_code& ec) { impl_->put_eof(ec); }
// Not a failure: the parser wants the same bytes again with more behind them.
bool H1ResponseParser::need_more(const error_code& ec) { return ec == http::error::need_more; }
bool H1ResponseParser::too_large(const error_code& ec) { return ec == http::error::body_limit; }
// True for an answer with neither a length nor chunked framing, whose body runs until the server
// closes the stream.
bool H1ResponseParser::need_eof() const { return impl_->need_eof(); }
bool H1ResponseParser::header_done() const { return impl_->is_header_done(); }
bool H1ResponseParser::done() const { return impl_->is_done(); }
bool H1ResponseParser::informational() const { return impl_->informational_; }
bool H1ResponseParser::keep_alive() const { return impl_->keep_alive_; }

namespace {
// A body up to this size goes out in the write of its head; a larger one
// (an attachment chunk) is written after it from its own buffer.
constexpr std::size_t kInlineBodyLimit = 16 * 1024;
}  // namespace

std::string serialize_http1_head(const LibRequest& request) {
  std::string out;
  if (request.method == "CONNECT") {
    // Only CONNECT gets its host line here; for other methods it has to be among the request's own
    // headers.
    out = fmt::format("CONNECT {} HTTP/1.1\r\nhost: {}\r\n", request.authority, request.authority);
  } else {
    std::string target = request.url.path;
    if (request.url.query) target += "?" + *request.url.query;
    if (request.url.fragment) target += "#" + *request.url.fragment;
    out = fmt::format("{} {} HTTP/1.1\r\n", request.method, target);
  }
  for (const Header& h : request.headers) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  bool has_length = false;
  for (const Header& h : request.headers) {
    // The size test comes first so that only the exact name matches, in any letter case; a longer
    // name that merely starts with it does not.
    if (h.name.size() == 14 && strncasecmp(h.name.c_str(), "content-length", 14) == 0) has_length = true;
  }
  // An empty POST therefore carries "content-length: 0", while an empty GET carries no length. A
  // length supplied by the caller is kept and not doubled.
  bool needs_length = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                      request.method == "PATCH";
  if (!has_length && needs_length) out += fmt::format("content-length: {}\r\n", request.body.size());
  out += "\r\n";
  return out;
}

std::string serialize_http1_request(const LibRequest& request) {
  std::string out = serialize_http1_head(request);
  out.append(reinterpret_cast<const char*>(request.body.data()), request.body.size());
  return out;
}

H1Connection::H1Connection(std::unique_ptr<ByteStream> stream, asio::any_io_executor ex)
    : ex_(ex), strand_(asio::make_strand(ex)), stream_(std::move(stream)), slot_(ex), writer_signal_(ex) {}

H1Connection::~H1Connection() = default;

bool H1Connection::ended() {
  std::lock_guard lock(mutex_);
  // closed_ is set by shut_locked(); filled_ is cleared when an exchange is released before its
  // answer was complete.
  return closed_ || !filled_;
}

std::optional<bool> H1Connection::probe_idle() {
  if (!slot_.try_lock()) return std::nullopt;
  // Holding the slot during this look keeps a new exchange from starting in between.
  bool gone = ended();
  slot_.unlock();
  return gone;
}

void H1Connection::shut_locked() {
  if (!closed_) {
    closed_ = true;
    // writer() returns once its wait on this signal yields false. The stream close posted below
    // keeps the connection alive through its own shared pointer until it has run.
    writer_signal_.close();
    // The stream belongs to the connection task's strand.
    asio::post(strand_, [self = shared_from_this()] { self->stream_->close(); });
  }
}

void H1Connection::fail_locked(const TransportError& error) {
  // An exchange that already has a result keeps it; only a pending one receives this error.
  if (current_ && !current_->done && !current_->error) {
    current_->error = error;
    current_->signal.notify();
  }
  // The waiting side holds its own pointer to the state, so the error stays readable after this
  // one is dropped.
  current_.reset();
  shut_locked();
}

asio::awaitable<void> H1Connection::run() {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  // Waits for both loops to return, so whatever stops one must also shut the connection to stop
  // the other.
  co_await (reader() && writer());
  std::lock_guard lock(mutex_);
  fail_locked(library_failure("connection closed before message completed").connection_lost());
}

asio::awaitable<void> H1Connection::writer() {
  for (;;) {
    if (!co_await writer_signal_.wait()) co_return;
    std::string bytes;
    RequestBody body;
    {
      std::lock_guard lock(mutex_);
      // Taking the whole queue under the lock leaves it empty for the next request. The bytes then
      // live in this coroutine, so their memory stays valid during the unlocked writes.
      bytes.swap(outgoing_);
      std::swap(body, outgoing_body_);
    }
    if (bytes.empty() && body.empty()) continue;
    error_code ec = co_await stream_->write_all(asio::buffer(bytes));
    if (!ec && !body.empty()) ec = co_await stream_->write_all(asio::buffer(body.data(), body.size()));
    if (ec) {
      std::lock_guard lock(mutex_);
      fail_locked(library_failure(fmt::format("error writing a request to connection: {}", ec.message()),
                                  LibraryErrorInfo::Category::ChannelClosed)
                      .connection_lost());
      co_return;
    }
  }
}

bool H1Connection::finish_answer_locked() {
  // Read first, because resetting the parser below destroys the value.
  const bool keep = parser_->keep_alive();
  current_->done = true;
  current_->signal.notify();
  current_.reset();
  parser_.reset();
  if (!keep) shut_locked();
  return keep;
}

asio::awaitable<void> H1Connection::reader() {
  std::vector<char> buf(64 * 1024);
  std::string pending;  // bytes the parser has not taken yet
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return;
    }
    auto [ec, n] = co_await stream_->read_some(asio::buffer(buf));
    std::lock_guard lock(mutex_);
    // The connection may have been shut while the read was waiting; its result is then ignored.
    if (closed_) co_return;
    if (ec) {
      // Over TLS, a peer that closes without the closing alert is reported as stream_truncated; it
      // is handled like a plain eof.
      bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
      // For a body delimited by the close, the end of the stream is its regular end, so the
      // exchange completes instead of failing.
      if (current_ && parser_ && eof && parser_->need_eof()) {
        error_code pec;
        parser_->put_eof(pec);
        if (!pec && parser_->done()) {
          current_->done = true;
          current_->signal.notify();
          current_.reset();
        }
      }
      if (current_) {
        std::string text = eof ? std::string("connection closed before message completed")
                               : fmt::format("error reading a body from connection: {}", ec.message());
        fail_locked(library_failure(std::move(text)).connection_lost());
      } else {
        shut_locked();
      }
      co_return;
    }
    if (!current_ || !parser_) {
      // Bytes nobody asked for: the connection cannot be trusted any more.
      LOG_DEBUG(kTarget, "received unexpected {} bytes on an idle connection", n);
      shut_locked();
      co_return;
    }
    current_->body_started = true;
    // The parser reads the new bytes where they landed (a body's bytes go
    // from there to the exchange, gathered or queued); only what it leaves
    // (a partial line of the head or of the chunk framing) waits in `pending`.
    std::string_view input(buf.data(), n);
    if (!pending.empty()) {
      // If a read brings 40 bytes of the head and the parser asks for more, all 40 stay in
      // `pending`; with a next read of 60 the parser is given 100.
      pending.append(buf.data(), n);
      input = pending;
    }
    while (!input.empty() && current_ && parser_) {
      error_code pec;
      std::size_t used = parser_->put(input, pec);
      if (H1ResponseParser::need_more(pec)) break;
      if (H1ResponseParser::too_large(pec)) {
        // Nothing more of this answer is read: the connection goes.
        fail_locked(body_too_large_failure());
        co_return;
      }
      if (pec) {
        fail_locked(library_failure(fmt::format("error parsing the response: {}", pec.message())));
        co_return;
      }
      input.remove_prefix(used);
      // Wakes exchange() once per answer; an interim head does not count as the head it waits for.
      if (parser_->header_done() && !current_->head_ready && !parser_->informational()) {
        current_->head_ready = true;
        current_->signal.notify();
      }
      if (parser_->done()) {
        if (parser_->informational()) {
          // An interim answer (100 Continue): the real one follows.
          current_->head = HttpRes{};
          parser_ = std::make_unique<H1ResponseParser>(current_.get(), false);
          continue;
        }
        if (!finish_answer_locked()) co_return;
      } else if (used == 0) {
        // No progress and no request for more: leaving the loop avoids calling the parser forever
        // with the same input.
        break;
      }
    }
    // `input` may point into `pending`, so the remainder is copied out before `pending` is
    // replaced.
    std::string rest(input);
    pending.swap(rest);
    // Requests are not pipelined, so bytes left after a finished answer belong to no exchange.
    if (!pending.empty() && !current_) {
      shut_locked();
      co_return;
    }
  }
}

void H1Connection::release_handle() {
  std::lock_guard lock(mutex_);
  handle_gone_ = true;
  // With an answer still being read, closing is left to release_exchange().
  if (!current_) shut_locked();
}

void H1Connection::release_exchange(bool completed) {
  {
    std::lock_guard lock(mutex_);
    if (handle_gone_) shut_locked();
    if (!completed) {
      // The connection is retired: its answer was not read to the end.
      filled_ = false;
      current_.reset();
      parser_.reset();
      shut_locked();
    }
  }
  // Unlocked last, so the next holder of the slot finds the flags already updated.
  slot_.unlock();
}

// The body of an HTTP/1.1 answer; it owns the exchange until it is dropped.
class H1Body final : public BodyStream {
 public:
  H1Body(std::shared_ptr<H1Connection> conn, std::shared_ptr<ExchangeState> ex)
      : conn_(std::move(conn)), ex_(std::move(ex)) {}
  ~H1Body() override { conn_->release_exchange(completed_); }

  asio::awaitable<base::Result<std::optional<base::Bytes>>> next_chunk() override {
    for (;;) {
      {
        std::lock_guard lock(conn_->mutex_);
        // Queued data goes out before the end or an error is looked at, so bytes received ahead of
        // a failure still reach the caller.
        if (!ex_->chunks.empty()) {
          base::Bytes chunk = std::move(ex_->chunks.front());
          ex_->chunks.pop_front();
          co_return std::optional<base::Bytes>(std::move(chunk));
        }
        if (ex_->done) {
          completed_ = true;
          co_return std::optional<base::Bytes>();
        }
        if (ex_->error) {
          LOG_INFO(kTarget, "network error: {}", ex_->error->debug());
          co_return std::unexpected(body_error(*ex_->error));
        }
      }
      co_await ex_->signal.wait();
    }
  }

  // The connection appends the rest straight into the caller's buffer.
  asio::awaitable<base::Result<base::Bytes>> read_rest(base::Bytes into) override {
    {
      std::lock_guard lock(conn_->mutex_);
      start_gathering(*ex_, std::move(into));
    }
    for (;;) {
      {
        std::lock_guard lock(conn_->mutex_);
        completed_ = ex_->done;
        if (auto body = gathered_body(*ex_)) co_return std::move(*body);
      }
      co_await ex_->signal.wait();
    }
  }

 private:
  std::shared_ptr<H1Connection> conn_;
  std::shared_ptr<ExchangeState> ex_;
  // Set only when the reader has seen the end. Dropping the body after its last data chunk, but
  // before the empty result, still retires the connection.
  bool completed_ = false;
};

asio::awaitable<ExchangeResult> H1Connection::exchange(LibRequest request) {
  auto self = shared_from_this();
  if (request.fail_if_busy) {
    if (!slot_.try_lock()) co_return std::unexpected(TransportError::busy());
  } else if (!slot_.try_lock()) {
    // Waited for only when another exchange holds it: a free slot is taken
    // at once, so the request is written out on the worker that makes it.
    bool held = co_await slot_.lock();
    if (!held) {
      // The wait was given up (its request ran out of time): the slot
      // belongs to the exchange in flight, which must go on undisturbed.
      co_return std::unexpected(
          TransportError::cancelled(base::Error("the wait for the HTTP/1 connection was given up")));
    }
  }
  // The slot is held: release it on every way out until the body owns it.
  struct Hold {
    H1Connection* c;
    bool completed = false;
    bool armed = true;
    ~Hold() {
      if (armed) c->release_exchange(completed);
    }
  } hold{this};
  auto ex = std::make_shared<ExchangeState>(ex_);
  {
    std::lock_guard lock(mutex_);
    if (!filled_) {
      // Nothing was queued on this path, so the release must not be treated as an abandoned
      // answer.
      hold.completed = true;
      co_return std::unexpected(TransportError::cancelled(base::Error("HTTP/1 exchange was abandoned")));
    }
    if (closed_) {
      hold.completed = true;
      co_return std::unexpected(TransportError::cancelled(channel_closed_error()));
    }
    // Exchange and parser are installed before the writer is woken; reader() shuts the connection
    // if bytes arrive while either is absent.
    current_ = ex;
    parser_ = std::make_unique<H1ResponseParser>(ex.get(), request.method == "CONNECT");
    outgoing_ += serialize_http1_head(request);
    // A body of 16384 bytes is copied behind the head; one of 16385 is moved to its own buffer
    // instead.
    if (request.body.size() <= kInlineBodyLimit) {
      outgoing_.append(reinterpret_cast<const char*>(request.body.data()), request.body.size());
    } else {
      outgoing_body_ = std::move(request.body);
    }
  }
  writer_signal_.notify();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Checked before the error, so a head that arrived ahead of a failure is still returned and
      // the body reports the failure.
      if (ex->head_ready) break;
      if (ex->error) co_return std::unexpected(*ex->error);
    }
    co_await ex->signal.wait();
  }
  IncomingResponse out;
  {
    std::lock_guard lock(mutex_);
    out.head = ex->head;
  }
  // From here the body's destructor releases the slot; leaving this armed would release it twice.
  hold.armed = false;
  out.body = std::make_unique<H1Body>(self, ex);
  co_return out;
}

}  // namespace tavik::detail
